/*
 * Checks the XML loader from outside: each malformed input must fail with one exact XmlException
 * message, and each well-formed input must give a tree whose node types, names, text, attributes
 * and name table match. Table-driven tests run every case through LoadDocumentFromStream. They
 * compare either the caught message, taken through Load, or a compact listing of children built by
 * Describe. Further tests cover nodes after the root, a leading byte order mark, separate name
 * tables per document, very deep nesting, and the item and depth limits passed in XmlLoadLimits.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "xml/xml.h"

namespace cardsrv::xml {
namespace {

using namespace std::string_literals;

// Turns one load into a string so that every failure case needs a single EXPECT_EQ: the exception
// text on failure, or a sentinel on success that no expected message equals.
std::string Load(std::string_view input) {
  try {
    LoadDocumentFromStream(input);
    return "no exception";
  } catch (const XmlException& e) {
    // The message is copied into the returned std::string while still inside the handler, before
    // the exception object is destroyed.
    return e.what();
  }
}

// One malformed input paired with the exact what() text its XmlException must carry.
struct FailureCase {
  std::string input;
  const char* message;
};

TEST(XmlParserTest, ReportsEveryMalformedInputWithItsMessage) {
  // Some pairs pin which check fires first: "<a></ab>" must report a missing > while "<a></b>"
  // reports the expected name, and "<abc></ab" that ends early reports the name "abc" as well.
  const FailureCase cases[] = {
      // References.
      {"<a>&", "\"#\" expected or special symbol name"},
      {"<a>&#;</a>", "Number expected"},
      {"<a>&#</a>", "Number expected"},
      {"<a>&#X41;</a>", "Number expected"},  // only a lower-case x starts a hexadecimal number
      {"<a>&#x;</a>", "Hexadecimal number expected"},
      {"<a>&#xg;</a>", "Hexadecimal number expected"},
      {"<a>&nbsp;</a>", "Bad special symbol name: \"nbsp\""},
      {"<a>&AMP;</a>", "Bad special symbol name: \"AMP\""},
      {"<a b='&foo;'/>", "Bad special symbol name: \"foo\""},
      {"<a>&;</a>", "Name must start with letter or \"_\""},
      {"<a>&amp</a>", "Character ; expected"},
      {"<a>&#65 </a>", "Character ; expected"},
      // Single characters.
      {"<a b \"1\"/>", "Character = expected"},
      {"<a b", "Character = expected"},
      {"<a b=\"1\"?>", "Character > expected"},
      {"<a ", "Character > expected"},
      {"<a></a x>", "Character > expected"},
      {"<a></ab>", "Character > expected"},
      {"<a>", "Character / expected"},
      {"<a><b></b>text", "Character / expected"},
      // Sequences.
      {"<a/ >", "\"/>\" expected"},
      {"<?xml version=\"1.0\"><a/>", "\"?>\" expected"},
      {"<?xml version=\"1.0\"", "\"?>\" expected"},
      {"<?pi some text", "\"?>\" expected"},
      {"<!-x--><a/>", "\"--\" expected"},
      {"<a><![CDAT[x]]></a>", "\"[CDATA[\" expected"},
      {"<!ELEMENT a><a/>", "\"DOCTYPE\" expected"},
      {"<!", "\"DOCTYPE\" expected"},
      {"<a></b>", "\"a\" expected"},
      {"<a></A>", "\"a\" expected"},
      {"<abc></ab", "\"abc\" expected"},
      {"<!-- x", "\"-->\" expected"},
      {"<!-->", "\"-->\" expected"},
      {"<a><![CDATA[x]]", "\"]]>\" expected"},
      {"<!DOCTYPE a", "\">\" expected"},
      // Attribute values.
      {"<a b=\"x<y\"/>", "Character \"<\" can not be used in attribute values"},
      {"<a b=\"x", "Character \"\"\" expected"},
      {"<a b='x\"", "Character \"'\" expected"},
      {"<a b=\"x&amp;", "Character \"\"\" expected"},
      {"<a b=", "Attribute value expected"},
      {"<a b= \r\n", "Attribute value expected"},
      {"<a b=1/>", "String constant expected"},
      // Names.
      {"<-a/>", "Name must start with letter or \"_\""},
      {"<", "Name must start with letter or \"_\""},
      {"< a/>", "Name must start with letter or \"_\""},
      {"<\xc0/>", "Name must start with letter or \"_\""},
      {"<? xml?><a/>", "Name must start with letter or \"_\""},
      {"<a", "Element definition is not finished"},
      {"<a:b.c-d", "Element definition is not finished"},
      {"<a=\"1\"/>", "Bad character in element name"},
      {"<a\xe9/>", "Bad character in element name"},
      {"<a'/>", "Bad character in element name"},
      // No element at top level.
      {"", "Error: no root element"},
      {"just text", "Error: no root element"},
      {" \r\n\t", "Error: no root element"},
      {"<?xml version=\"1.0\"?><!-- only a comment -->", "Error: no root element"},
      {"</a><b/>", "Error: no root element"},
      {"<!DOCTYPE a>", "Error: no root element"},
      // Exactly the 14 signature bytes are not enough for the binary form.
      {"< binary-xml >", "Name must start with letter or \"_\""},
  };
  // EXPECT_EQ rather than ASSERT keeps the loop going, so one run lists every input whose message
  // differs.
  for (const FailureCase& c : cases) {
    // The trace names the input in each failure, since all cases share one test.
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Load(c.input), c.message);
  }
}

// Children of `node` as "type:name" items, text values after "=".
std::string Describe(const TXmlNode& node) {
  std::string out;
  for (const auto& child : node.ChildNodes()) {
    // A blank goes only between items, so a node without children gives an empty string, which the
    // blank-text cases expect.
    if (!out.empty()) {
      out += ' ';
    }
    // The type is printed as its enum number, so the expected strings read 1 for element, 3 text,
    // 4 CDATA, 7 instruction and 8 comment.
    out += std::to_string(static_cast<int>(child->NodeType()));
    out += ':';
    out += child->NodeName();
    // Elements show only their name; their content is checked by calling Describe on the element
    // itself, which keeps each expected string to one level.
    if (child->NodeType() != XmlNodeType::kElement) {
      out += '=';
      out += child->TextContent();
    }
  }
  return out;
}

TEST(XmlParserTest, BuildsEveryNodeTypeWithItsNumberAndName) {
  // The declaration becomes an instruction named xml with empty text, while the instruction with
  // raw text keeps the blank after its target, giving "pi= raw".
  const auto doc = LoadDocumentFromStream(
      "<?xml version=\"1.0\"?><!--c--><?pi raw?><root>t<![CDATA[d]]><e/></root>");
  EXPECT_EQ(doc->NodeType(), XmlNodeType::kDocument);
  // The enum's number is pinned too, matching the numbering Describe prints.
  EXPECT_EQ(static_cast<int>(doc->NodeType()), 9);
  EXPECT_EQ(doc->NodeName(), "#document");
  EXPECT_EQ(Describe(*doc), "7:xml= 8:#comment=c 7:pi= raw 1:root");
  EXPECT_EQ(Describe(*doc->DocumentElement()), "3:#text=t 4:#cdata-section=d 1:e");
}

// One text rule: a label for the trace, an input, and the expected child listing of its root
// element.
struct TextCase {
  const char* note;
  std::string input;
  std::string children;  // Describe() of the root element
};

TEST(XmlParserTest, KeepsTextWholeOrDropsItWhenBlank) {
  // Blankness is judged after references are replaced, so "&#32;&#9;" leaves no node. For the
  // low-8-bit case, 1049 is 0x419 and keeps 0x19, 0x141 keeps 0x41 ('A'), and 256 keeps 0; the s
  // suffix makes the expected string keep that final NUL byte instead of ending the literal there.
  // The DOCTYPE case ends at its first >, so "]>z" stays as text.
  const TextCase cases[] = {
      {"blank text between elements is dropped", "<a>\r\n\t <b/> \n</a>", "1:b"},
      {"text with other bytes keeps its blanks", "<a>\r\n x y \t<b/></a>",
       "3:#text=\r\n x y \t 1:b"},
      {"every control byte counts as blank", "<a>\x01\x1f <b/></a>", "1:b"},
      {"bytes above 127 are not blank", "<a> \xa0 </a>", "3:#text= \xa0 "},
      {"references are replaced", "<a>&lt;&gt;&amp;&quot;&apos;</a>", "3:#text=<>&\"'"},
      {"decimal and hexadecimal references", "<a>&#65;&#x42;&#x6a;&#x6A;</a>", "3:#text=ABjj"},
      {"a reference keeps the low 8 bits", "<a>x&#1049;&#x141;&#256;</a>",
       "3:#text=x\x19"
       "A\x00"s},
      {"a reference to a blank leaves blank text", "<a>&#32;&#9;</a>", ""},
      {"comment text is literal", "<a><!-- &amp; <b> - --></a>", "8:#comment= &amp; <b> - "},
      {"CDATA text is literal", "<a><![CDATA[<&amp;]]]></a>", "4:#cdata-section=<&amp;]"},
      {"DOCTYPE makes no node", "<a><!DOCTYPE x [<!ENTITY y>]>z</a>", "3:#text=]>z"},
      {"raw instruction text keeps its leading blanks", "<a><?pi  x ?></a>", "7:pi=  x "},
      {"instruction directly closed", "<a><?pi?></a>", "7:pi="},
      {"an end tag may carry blanks", "<a><b></b \r\n></a>", "1:b"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.note);
    // Every case must load; an exception here fails the test with an error instead of a mismatch.
    const auto doc = LoadDocumentFromStream(c.input);
    EXPECT_EQ(Describe(*doc->DocumentElement()), c.children);
  }
}

TEST(XmlParserTest, ReadsAttributesInOrder) {
  // Blanks around =, a TAB as separator and no blank at all after z='' are all accepted; the last
  // name shows that after its first character a name may hold digits, '.', '-', ':' and even '&'.
  const auto doc = LoadDocumentFromStream(
      "<a x = 'one \"1\"'\ty=\"it's &lt;&#x41;&gt;\"z='' x='again'_9.-:&='n'/>");
  const auto& attributes = doc->DocumentElement()->Attributes();
  // Four entries, not five: the second x replaces the value of the first instead of adding an
  // entry.
  ASSERT_EQ(attributes.size(), 4u);
  // Attributes hold ids into the document's name table, so each check maps name_id back to text.
  const TXmlNameTable& names = *doc->NameTable();
  // A repeated name keeps its first place and takes the later value.
  EXPECT_EQ(names.Name(attributes[0].name_id), "x");
  // The value is compared as an XmlValue holding std::string, so a different alternative with the
  // same text would fail.
  EXPECT_EQ(attributes[0].value, XmlValue(std::string("again")));
  EXPECT_EQ(names.Name(attributes[1].name_id), "y");
  EXPECT_EQ(attributes[1].value, XmlValue(std::string("it's <A>")));
  EXPECT_EQ(names.Name(attributes[2].name_id), "z");
  EXPECT_EQ(attributes[2].value, XmlValue(std::string()));
  EXPECT_EQ(names.Name(attributes[3].name_id), "_9.-:&");
  EXPECT_EQ(attributes[3].value, XmlValue(std::string("n")));
}

TEST(XmlParserTest, ReadsTheDeclarationAsAttributes) {
  const auto doc =
      LoadDocumentFromStream("<?xml version=\"1.0\" encoding='windows-1251' ?>\r\n<a/>");
  // Item(0) is the declaration; the CR LF after it is blank text and makes no node.
  const auto& declaration = *doc->ChildNodes().Item(0);
  EXPECT_EQ(declaration.NodeType(), XmlNodeType::kProcessingInstruction);
  EXPECT_EQ(declaration.GetAttribute("version"), "1.0");
  EXPECT_EQ(declaration.GetAttribute("encoding"), "windows-1251");
  // The declaration's pseudo-attributes are read as attributes, leaving no raw text behind.
  EXPECT_EQ(declaration.TextContent(), "");
}

TEST(XmlParserTest, ParsesPastTheRootElement) {
  // Nodes after the root are further top-level nodes; after a stray end tag nothing is read.
  const auto doc = LoadDocumentFromStream("<a/>tail<!--c--><b>x</b></stray><c/>&bad; <");
  // The text "tail", the comment and b become further top-level nodes; </stray> ends reading
  // without an error, so c, the unknown reference and the lone < are never checked.
  EXPECT_EQ(Describe(*doc), "1:a 3:#text=tail 8:#comment=c 1:b");
  // DocumentElement is the first top-level element, a, even though b follows it.
  EXPECT_EQ(doc->DocumentElement()->NodeName(), "a");
}

TEST(XmlParserTest, KeepsAByteOrderMarkAsText) {
  // The three bytes are not recognised as a mark; they load as a text node, and since bytes above
  // 127 are never blank the node is kept.
  const auto doc = LoadDocumentFromStream("\xef\xbb\xbf<a/>");
  EXPECT_EQ(Describe(*doc), "3:#text=\xef\xbb\xbf 1:a");
}

TEST(XmlParserTest, RegistersNamesExactlyAsWritten) {
  const auto doc = LoadDocumentFromStream("<Root><root a='1' A='2'/></Root>");
  const TXmlNameTable& names = *doc->NameTable();
  // Ids 0 to 4 exist before any name of the document, and Root, root, a and A add four more: names
  // differing only in case get separate entries, and the end tag Root reuses id 5.
  EXPECT_EQ(names.Count(), 5 + 4);
  EXPECT_EQ(names.Name(5), "Root");
  EXPECT_EQ(names.Name(6), "root");
  EXPECT_EQ(names.Name(7), "a");
  EXPECT_EQ(names.Name(8), "A");
}

TEST(XmlParserTest, EachDocumentHasItsOwnNameTable) {
  const auto first = LoadDocumentFromStream("<a/>");
  const auto second = LoadDocumentFromStream("<b/>");
  EXPECT_NE(first->NameTable(), second->NameTable());
  // Find gives -1 for a name absent from the table; b exists only in the second document's table.
  EXPECT_EQ(first->NameTable()->Find("b"), -1);
}

TEST(XmlParserTest, HandlesDeepNestingWithoutRecursion) {
  // Far deeper than a recursive parser or a recursive release of the tree could go.
  constexpr int kDepth = 200000;
  std::string input;
  for (int i = 0; i < kDepth; ++i) {
    input += "<e>";
  }
  input += "x";
  for (int i = 0; i < kDepth; ++i) {
    input += "</e>";
  }
  auto doc = LoadDocumentFromStream(input);
  const TXmlNode* node = doc.get();
  int depth = 0;
  // The walk stops at the innermost e, whose only child is the text x, so depth counts e levels
  // only.
  while (node->ChildNodes().Count() == 1 && node->ChildNodes().Item(0)->NodeName() == "e") {
    node = node->ChildNodes().Item(0).get();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
  EXPECT_EQ(node->TextContent(), "x");
  // Releasing the document inside the test body makes the test also cover tearing down the 200000
  // nested levels.
  doc.reset();
}

}  // namespace
}  // namespace cardsrv::xml

namespace cardsrv::xml {
namespace {

// A node costs far more memory than the bytes that describe it; a limit on nodes and
// attributes keeps a small input from asking for a huge tree.
TEST(XmlParserTest, ItemLimitCountsNodesAndAttributes) {
  struct Case {
    std::string text;
    size_t items;  // nodes and attributes of the document
  };
  // The document node itself is not counted, while attributes are: the third case counts the
  // declaration, its version attribute, a, the text, the comment, the CDATA section, the
  // instruction and b, which gives 8.
  const Case cases[] = {
      {"<a/>", 1},
      {"<a b=\"1\" c='2'/>", 3},
      {"<?xml version=\"1.0\"?><a>text<!--c--><![CDATA[d]]><?pi x?><b/></a>", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The first member of XmlLoadLimits is the item limit; the exact count passes and one less
    // fails, so the limit is inclusive.
    EXPECT_NO_THROW(LoadDocumentFromStream(c.text, XmlLoadLimits{c.items}));
    try {
      LoadDocumentFromStream(c.text, XmlLoadLimits{c.items - 1});
      ADD_FAILURE() << "no error";
    } catch (const XmlException& e) {
      EXPECT_STREQ(e.what(), "Error: document too large");
    }
  }
  std::string many;
  for (int i = 0; i < 1000; ++i) {
    many += "<a/>";
  }
  // A load without limits accepts 1000 top-level elements.
  EXPECT_EQ(LoadDocumentFromStream(many)->ChildNodes().Count(), 1000U) << "no limit by default";
}

// Every level of nesting adds a TAB to each line of the subtree when it is saved again, so a
// peer's document is limited in depth as well; only elements open a level.
TEST(XmlParserTest, DepthLimitCountsElementLevels) {
  struct Case {
    std::string text;
    size_t depth;  // the deepest element's level, a top-level element being at 1
  };
  // Text, comment, instruction and CDATA inside b stay at level 2, and the second top-level
  // element c is back at level 1.
  const Case cases[] = {
      {"<a/>", 1},
      {"<a><b/></a>", 2},
      {"<a><b>t<!--c--><?p x?><![CDATA[d]]></b></a><c/>", 2},
      {"<a><b><c>x</c></b></a>", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The designated initializer sets only max_depth and leaves the other limits at their
    // defaults.
    EXPECT_NO_THROW(LoadDocumentFromStream(c.text, XmlLoadLimits{.max_depth = c.depth}));
    try {
      // For "<a/>" this is max_depth 0, which must fail, so zero rejects any element instead of
      // meaning no limit.
      LoadDocumentFromStream(c.text, XmlLoadLimits{.max_depth = c.depth - 1});
      ADD_FAILURE() << "no error";
    } catch (const XmlException& e) {
      EXPECT_STREQ(e.what(), "Error: document nested too deeply");
    }
  }
}

// A repeated attribute keeps its first position and the later value, also behind thousands of
// other attributes (each one is no longer compared with all the earlier ones).
TEST(XmlParserTest, RepeatedAttributeAmongManyKeepsItsPlace) {
  std::string text = "<a x=\"1\"";
  for (int i = 0; i < 5000; ++i) {
    text += " n" + std::to_string(i) + "=\"\"";
  }
  // The repeat uses single quotes and comes after 5000 other attributes.
  text += " x='2'/>";
  const auto document = LoadDocumentFromStream(text);
  const auto& attributes = document->DocumentElement()->Attributes();
  // 5001 is x plus n0 to n4999; the repeat adds no entry.
  ASSERT_EQ(attributes.size(), 5001U);
  EXPECT_EQ(document->NameTable()->Name(attributes[0].name_id), "x");
  // std::get throws if the value is not a string, so this also checks the stored alternative.
  EXPECT_EQ(std::get<std::string>(attributes[0].value), "2");
}

}  // namespace
}  // namespace cardsrv::xml
