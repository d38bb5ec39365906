/*
 * Checks the writer that turns a document tree back into text: CR LF line breaks, TAB indentation,
 * element closing by content, escaping of values, typed values, CDATA splitting, and the size
 * limit. Most cases parse an input and compare the bytes Resave gives. Others build a tree through
 * TXmlDocument's append and set methods and compare Save's output. Two tests pin a full response
 * layout, one built from scratch and one derived from a parsed request by removing the request
 * element and adding the response; both must equal kWorkedResponse.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "xml/base64.h"
#include "xml/xml.h"

namespace cardsrv::xml {
namespace {

using namespace std::string_literals;

// SaveDocumentToStream appends to its string, so starting from an empty one gives exactly the
// document's text.
std::string Save(const TXmlDocument& doc) {
  std::string out;
  SaveDocumentToStream(doc, out);
  return out;
}

std::string Resave(std::string_view input) {
  // The loaded document is a temporary that lives until the end of the full expression, after Save
  // has produced the text.
  return Save(*LoadDocumentFromStream(input));
}

// The response document of a call with one 32-bit result 30 and one 3-byte result, line by line.
const std::string kWorkedResponse =
    "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"
    "<ZBRPCRSP procname=\"PDSANYOPERATION\">\r\n"
    "\t<VariableParams>\r\n"
    "\t\t<I32Value id=\"0\">30</I32Value>\r\n"
    "\t\t<B64Value id=\"1\">AQID</B64Value>\r\n"
    "\t</VariableParams>\r\n"
    "</ZBRPCRSP>";

TEST(XmlSerializerTest, WritesTheWorkedResponseLayout) {
  const auto doc = TXmlDocument::Create();
  // The declaration is an instruction with target xml whose attributes are written in the order
  // they are set.
  const auto declaration = doc->AppendProcessingInstruction("xml");
  declaration->SetAttribute("version", std::string("1.0"));
  declaration->SetAttribute("encoding", std::string("windows-1251"));
  const auto response = doc->AppendElement("ZBRPCRSP");
  response->SetAttribute("procname", std::string("PDSANYOPERATION"));
  const auto params = response->AppendElement("VariableParams");
  const auto i32 = params->AppendElement("I32Value");
  i32->SetAttribute("id", std::string("0"));
  // The int32 value 30 is written as the text 30.
  i32->SetTypedValue(int32_t{30});
  const auto b64 = params->AppendElement("B64Value");
  b64->SetAttribute("id", std::string("1"));
  // Three bytes fill one Base64 group exactly, giving the four characters AQID with no padding.
  b64->SetTypedValue(Base64Encode("\x01\x02\x03", 3));
  EXPECT_EQ(Save(*doc), kWorkedResponse);
}

TEST(XmlSerializerTest, RewritesARequestIntoTheWorkedResponse) {
  // The steps the response writer takes on the parsed request document.
  const auto doc = LoadDocumentFromStream(
      "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n"
      "<ZBRPCREQ procname=\"pdsanyoperation\">\r\n"
      "  <ConstantParams>\r\n    <B64Value id=\"0\">AQID</B64Value>\r\n  </ConstantParams>\r\n"
      "</ZBRPCREQ>\r\n");
  // The request's blank text was dropped on loading, so all layout in the result comes from the
  // writer.
  const auto request = doc->NeedChild("ZBRPCREQ");
  EXPECT_EQ(request->NeedChild("ConstantParams")->ChildNodes().Count(), 1u);
  // RemoveChild reports whether the node was removed; the declaration stays as first child, so the
  // response follows it.
  ASSERT_TRUE(doc->RemoveChild(request.get()));
  // No ZBRPCRSP exists, so EnsureChild gives a new element appended after the declaration.
  const auto response = doc->EnsureChild("ZBRPCRSP");
  response->SetAttribute("procname", std::string("PDSANYOPERATION"));
  const auto params = response->EnsureChild("VariableParams");
  const auto i32 = params->AppendElement("I32Value");
  i32->SetAttribute("id", std::string("0"));
  i32->SetTypedValue(int32_t{30});
  const auto b64 = params->AppendElement("B64Value");
  b64->SetAttribute("id", std::string("1"));
  // The Base64 text stored as a plain string writes the same bytes as the encoded value above.
  b64->SetTypedValue(std::string("AQID"));
  EXPECT_EQ(Save(*doc), kWorkedResponse);
}

struct LayoutCase {
  const char* note;
  std::string input;
  std::string output;
};

TEST(XmlSerializerTest, ClosesElementsByTheirContent) {
  // The outputs show the rules: every element is written after CR LF and one TAB per level, even
  // the first one of a document without declaration; an element with element children closes on a
  // new line; and a comment, CDATA or instruction holding a raw CR or LF also moves the end tag to
  // a new line.
  const LayoutCase cases[] = {
      {"no declaration: the text starts with CR LF", "<a>x</a>", "\r\n<a>x</a>"},
      {"no children, no value", "<a></a>", "\r\n<a/>"},
      {"blank text only", "<a> \r\n </a>", "\r\n<a/>"},
      {"element children end on a line of their own", "<a><b/><c>1</c></a>",
       "\r\n<a>\r\n\t<b/>\r\n\t<c>1</c>\r\n</a>"},
      {"indentation grows with depth", "<a><b><c><d/></c></b></a>",
       "\r\n<a>\r\n\t<b>\r\n\t\t<c>\r\n\t\t\t<d/>\r\n\t\t</c>\r\n\t</b>\r\n</a>"},
      {"text after an element child", "<a>x<b/>y</a>", "\r\n<a>x\r\n\t<b/>y\r\n</a>"},
      {"a comment stays on the line", "<a><!--c--></a>", "\r\n<a><!--c--></a>"},
      {"a comment holding a line break", "<a><!--1\n2--></a>", "\r\n<a><!--1\n2-->\r\n</a>"},
      {"CDATA holding a line break", "<a><![CDATA[1\r2]]></a>", "\r\n<a><![CDATA[1\r2]]>\r\n</a>"},
      {"CR and LF in text become references", "<a>A\r\nB</a>", "\r\n<a>A&#13;&#10;B</a>"},
      {"an instruction with a line break", "<a><?p 1\n?></a>", "\r\n<a><?p  1\n?>\r\n</a>"},
      {"top-level nodes follow each other directly", "<!--c--><a/><?p?><b/>",
       "<!--c-->\r\n<a/><?p ?>\r\n<b/>"},
  };
  // Each case loads the input and compares the saved text with output.
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(Resave(c.input), c.output);
  }
}

TEST(XmlSerializerTest, WritesValuesEscaped) {
  // The table: TAB, LF and CR become decimal references; &, <, > and " become entity names; the
  // apostrophe, byte 127 and bytes above 127 stay as they are; other bytes below 32, here 1, 31
  // and 0, are dropped. Attribute values follow the same rules.
  const LayoutCase cases[] = {
      {"the escaping table", "<a>x&#9;&#10;&#13;&amp;&lt;&gt;&quot;'\xe9&#1;&#31;&#0;&#127;y</a>",
       "\r\n<a>x&#9;&#10;&#13;&amp;&lt;&gt;&quot;'\xe9\x7fy</a>"},
      {"attribute values in double quotes", "<a b='say \"hi\" &amp; &#9;bye'/>",
       "\r\n<a b=\"say &quot;hi&quot; &amp; &#9;bye\"/>"},
      {"an apostrophe is kept", "<a b=\"it's\">it's</a>", "\r\n<a b=\"it's\">it's</a>"},
      {"a text made only of dropped bytes gives an empty element", "<a b='&#1;'>&#2;x&#3;</a>",
       "\r\n<a b=\"\">x</a>"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(Resave(c.input), c.output);
  }
}

// Long runs are scanned many bytes at a time: a byte to escape is found at any position of a
// long value, also right at the edges of each group of bytes and next to bytes above 127.
TEST(XmlSerializerTest, EscapesEveryPositionOfALongValue) {
  struct Byte {
    char byte;
    const char* written;
  };
  // Each byte with its written form; an empty form means the byte is dropped.
  const Byte bytes[] = {{'\t', "&#9;"},  {'\n', "&#10;"}, {'\r', "&#13;"},  {'&', "&amp;"},
                        {'<', "&lt;"},   {'>', "&gt;"},   {'"', "&quot;"},  {'\x01', ""},
                        {'\x1f', ""},    {' ', " "},      {'\x7f', "\x7f"}, {'\x80', "\x80"},
                        {'\xff', "\xff"}};
  for (const Byte& b : bytes) {
    // Each byte is tried at all 40 positions, with \xe9 placed 17 further on, wrapping around: at
    // 30 it lands at 7. Since 17 is not a multiple of 40, the two never share a position.
    for (size_t at = 0; at < 40; ++at) {
      SCOPED_TRACE(testing::Message()
                   << "byte " << int(static_cast<unsigned char>(b.byte)) << " at " << at);
      std::string value(40, 'a');
      value[at] = b.byte;
      value[(at + 17) % 40] = '\xe9';
      const auto doc = TXmlDocument::Create();
      doc->AppendElement("v")->SetTypedValue(value);
      // Only the byte at position at changes; the \xe9 is expected back unchanged.
      std::string expected = value.substr(0, at) + b.written + value.substr(at + 1);
      std::string out;
      SaveDocumentToStream(*doc, out);
      EXPECT_EQ(out, "\r\n<v>" + expected + "</v>");
    }
  }
}

TEST(XmlSerializerTest, DropsControlBytesOfAStoredValue) {
  const auto doc = TXmlDocument::Create();
  doc->AppendElement("a")->SetTypedValue(std::string("x\x01y"));
  doc->AppendElement("b")->SetTypedValue(std::string("\x01\x02"));
  doc->AppendElement("c")->SetTypedValue(std::string());
  doc->AppendElement("d")->AppendText(std::string());
  // b holds only dropped bytes, and c and d hold empty values, so all three close as empty
  // elements.
  EXPECT_EQ(Save(*doc), "\r\n<a>xy</a>\r\n<b/>\r\n<c/>\r\n<d/>");
}

TEST(XmlSerializerTest, WritesTypedValuesAsText) {
  const auto doc = TXmlDocument::Create();
  const auto root = doc->AppendElement("r");
  root->SetAttribute("n", int32_t{-5});
  // The minimum is written as an expression because the literal 9223372036854775808 does not fit
  // int64.
  root->AppendElement("i64")->SetTypedValue(int64_t{-9223372036854775807 - 1});
  root->AppendElement("u64")->SetTypedValue(uint64_t{18446744073709551615u});
  // XmlNull is written as the text {{null}}.
  root->AppendElement("null")->SetTypedValue(XmlNull{});
  // Four bytes leave one byte in the last Base64 group, hence the two padding characters in
  // AQIDBA==.
  root->AppendElement("bytes")->SetTypedValue(XmlBytes{"\x01\x02\x03\x04"});
  EXPECT_EQ(Save(*doc),
            "\r\n<r n=\"-5\">\r\n\t<i64>-9223372036854775808</i64>"
            "\r\n\t<u64>18446744073709551615</u64>\r\n\t<null>{{null}}</null>"
            "\r\n\t<bytes>AQIDBA==</bytes>\r\n</r>");
}

TEST(XmlSerializerTest, SplitsCDataAroundItsTerminator) {
  const auto doc = TXmlDocument::Create();
  const auto root = doc->AppendElement("a");
  // For x]]>y the first section ends after x] and the next begins with ]>y, so no section holds
  // ]]> and the joined text is unchanged; ]]>]]> needs three sections.
  root->AppendCDATASection("x]]>y");
  root->AppendCDATASection("]]>]]>");
  const std::string saved = Save(*doc);
  EXPECT_EQ(saved,
            "\r\n<a><![CDATA[x]]]><![CDATA[]>y]]>"
            "<![CDATA[]]]><![CDATA[]>]]]><![CDATA[]>]]></a>");
  // Read back, the sections join to the original texts.
  EXPECT_EQ(LoadDocumentFromStream(saved)->DocumentElement()->TextContent(), "x]]>y]]>]]>");
}

TEST(XmlSerializerTest, AddsOneBlankBeforeRawInstructionText) {
  // The parser keeps the blanks after the target and the writer puts one more before them,
  // so each save and load adds a blank.
  EXPECT_EQ(Resave("<?pi data?><a/>"), "<?pi  data?>\r\n<a/>");
  EXPECT_EQ(Resave("<?pi  data?><a/>"), "<?pi   data?>\r\n<a/>");
  const auto doc = TXmlDocument::Create();
  // Text set in code gets exactly one blank after the target.
  doc->AppendProcessingInstruction("pi", "data");
  // For the target xml only the attributes are written, with no blank before ?>, and its text is
  // not written; no CR LF goes between top-level instructions.
  doc->AppendProcessingInstruction("xml", "ignored")->SetAttribute("v", std::string("1"));
  EXPECT_EQ(Save(*doc), "<?pi data?><?xml v=\"1\"?>");
}

TEST(XmlSerializerTest, AppendsToTheOutputAndWritesNothingForAnEmptyDocument) {
  std::string out = "head";
  SaveDocumentToStream(*TXmlDocument::Create(), out);
  // An empty document writes nothing, not even the CR LF.
  EXPECT_EQ(out, "head");
  SaveDocumentToStream(*LoadDocumentFromStream("<a/>"), out);
  // The second document is appended after the existing bytes.
  EXPECT_EQ(out, "head\r\n<a/>");
}

TEST(XmlSerializerTest, WritesARemovedSubtreeNoMore) {
  const auto doc = LoadDocumentFromStream("<a><b>1</b><c/></a>");
  const auto root = doc->DocumentElement();
  // Item(0) is b; after its removal c is the only child, still written on its own line.
  ASSERT_TRUE(root->RemoveChild(root->ChildNodes().Item(0).get()));
  EXPECT_EQ(Save(*doc), "\r\n<a>\r\n\t<c/>\r\n</a>");
}

TEST(XmlSerializerTest, WritesAByteOrderMarkBack) {
  // The mark's bytes are written back as the text node they were loaded as, before the CR LF of
  // the root.
  EXPECT_EQ(Resave("\xef\xbb\xbf<r/>"), "\xef\xbb\xbf\r\n<r/>");
}

// Saving the loaded text of a document gives the same bytes again. (Text that shares an element
// with element children is the exception: on loading, the layout written around the children
// joins that text.)
TEST(XmlSerializerTest, RoundTripsToTheSameBytes) {
  // The references case shows the normal forms: hexadecimal and decimal references come back as
  // entity names, &apos; becomes a plain apostrophe, and &#9; stays a reference.
  const LayoutCase cases[] = {
      {"declaration and response", "<?xml version='1.0' encoding='windows-1251'?><r a='1'/>",
       "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<r a=\"1\"/>"},
      {"comments everywhere", "<!-- top --><r><!--in--><e/><!-- \r\n --></r><!--after-->",
       "<!-- top -->\r\n<r><!--in-->\r\n\t<e/><!-- \r\n -->\r\n</r><!--after-->"},
      {"CDATA holding its terminator", "<r><![CDATA[a]]]><![CDATA[]>b]]></r>",
       "\r\n<r><![CDATA[a]]]><![CDATA[]>b]]></r>"},
      {"references", "<r a='&lt;&#x26;&#34;'>&amp;&#60;&gt;&apos;&#9;</r>",
       "\r\n<r a=\"&lt;&amp;&quot;\">&amp;&lt;&gt;'&#9;</r>"},
      {"attributes in single quotes", "<r a='x' b='\"'/>", "\r\n<r a=\"x\" b=\"&quot;\"/>"},
      {"text with blanks", "<r>\r\n  <e>\r\n  two words \t</e> <f> x </f>\r\n</r>",
       "\r\n<r>\r\n\t<e>&#13;&#10;  two words &#9;</e>\r\n\t<f> x </f>\r\n</r>"},
      {"DOCTYPE disappears", "<!DOCTYPE r><r/>", "\r\n<r/>"},
      {"two top-level elements", "<r/><s>t</s>", "\r\n<r/>\r\n<s>t</s>"},
      {"bytes above 127 untouched", "<r a='\xc0\xff'>\xc9\xf1</r>",
       "\r\n<r a=\"\xc0\xff\">\xc9\xf1</r>"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.note);
    const std::string first = Resave(c.input);
    EXPECT_EQ(first, c.output);
    // Loading and saving the writer's output again must give identical bytes.
    EXPECT_EQ(Resave(first), first);
  }
}

}  // namespace
}  // namespace cardsrv::xml

namespace cardsrv::xml {
namespace {

// Indentation makes the text grow with the square of the depth; a limit stops a small
// document from asking for a huge text.
TEST(XmlSerializerTest, StopsNearTheSizeLimit) {
  std::string deep;
  for (int i = 0; i < 2000; ++i) {
    deep += "<a>";
  }
  for (int i = 0; i < 2000; ++i) {
    deep += "</a>";
  }
  const auto document = LoadDocumentFromStream(deep);
  std::string whole;
  SaveDocumentToStream(*document, whole);
  ASSERT_GT(whole.size(), 2'000'000U);  // 2000 levels: about 2000 * 2000 TABs

  // The existing content shows what an aborted save leaves behind.
  std::string limited = "kept";
  try {
    // The third argument limits the output size; 100000 bytes is far below the full text.
    SaveDocumentToStream(*document, limited, 100'000);
    ADD_FAILURE() << "no error";
  } catch (const XmlException& e) {
    EXPECT_STREQ(e.what(), "Error: document too large to save");
  }
  // The error does not roll back: the prefix and the part already written stay in the string.
  EXPECT_TRUE(limited.starts_with("kept\r\n<a>"));
  // Under 110000 bytes means the limit is checked while writing, not only after the whole text is
  // built.
  EXPECT_LT(limited.size(), 110'000U);

  std::string exact;
  // A limit equal to the full size passes, so the limit is inclusive.
  SaveDocumentToStream(*document, exact, whole.size());
  EXPECT_EQ(exact, whole);
}

// The binary form allows any bytes in names, so a line break can reach the output through an
// instruction's target or its attribute names; the end tag then goes on a line of its own, as
// for a line break in raw text.
TEST(XmlSerializerTest, LineBreaksInNamesMoveTheEndTag) {
  struct Case {
    const char* note;
    std::string target;
    std::string attribute;  // set when the target is "xml"
    std::string output;
  };
  // A CR or LF in the target or in an attribute name moves the end tag; a blank follows the target
  // before ?> even when there is no text.
  const Case cases[] = {
      {"plain target", "p", "", "\r\n<a><?p ?></a>"},
      {"LF in the target", "p\nq", "", "\r\n<a><?p\nq ?>\r\n</a>"},
      {"CR in the target", "p\r", "", "\r\n<a><?p\r ?>\r\n</a>"},
      {"LF in an attribute name", "xml", "v\n", "\r\n<a><?xml v\n=\"1\"?>\r\n</a>"},
      {"plain attribute name", "xml", "v", "\r\n<a><?xml v=\"1\"?></a>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const auto doc = TXmlDocument::Create();
    const auto instruction = doc->AppendElement("a")->AppendProcessingInstruction(c.target);
    // Only the xml target gets an attribute; its text would not be written.
    if (!c.attribute.empty()) {
      instruction->SetAttribute(c.attribute, "1");
    }
    std::string out;
    SaveDocumentToStream(*doc, out);
    EXPECT_EQ(out, c.output);
  }
}

}  // namespace
}  // namespace cardsrv::xml
