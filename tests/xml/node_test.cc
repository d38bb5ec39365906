/*
 * Loads small XML texts with LoadDocumentFromStream, works on the nodes, and checks results
 * directly or by saving the document back to text. NeedChild, FindChild, EnsureChild and
 * GetAttribute resolve a name by the table's look-up rule and then match it against direct
 * children or attributes. Removed or detached nodes stay usable while a shared_ptr holds them.
 * TextContent and typed values, the first top-level element and the code page from the first
 * top-level node are also covered. In saved text, each top-level element is preceded by CR LF and
 * element children go on their own tab-indented lines.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "xml/xml.h"

namespace cardsrv::xml {
namespace {

std::string Save(const TXmlDocument& doc) {
  std::string out;
  SaveDocumentToStream(doc, out);
  return out;
}

// Found holds either the expected node name or the expected exception message, so one field serves
// both outcomes.
struct NeedChildCase {
  const char* note;
  const char* input;
  const char* name;
  const char* found;  // name of the node found, or the exception message
};

TEST(XmlNodeTest, NeedChildFollowsTheLookUpRule) {
  const NeedChildCase cases[] = {
      {"exact name", "<ZBRPCREQ><x/><ConstantParams/></ZBRPCREQ>", "ConstantParams",
       "ConstantParams"},
      {"lower-case first letter", "<ZBRPCREQ><constantParams/></ZBRPCREQ>", "ConstantParams",
       "constantParams"},
      {"other letters in another case", "<ZBRPCREQ><CONSTANTPARAMS/></ZBRPCREQ>", "ConstantParams",
       "Error: child element \"ConstantParams\" not found."},
      {"the exact name occurs as an attribute only",
       "<ZBRPCREQ ConstantParams='1'><constantParams/></ZBRPCREQ>", "ConstantParams",
       "Error: child element \"ConstantParams\" not found."},
      {"only direct children count", "<ZBRPCREQ><x><ConstantParams/></x></ZBRPCREQ>",
       "ConstantParams", "Error: child element \"ConstantParams\" not found."},
  };
  for (const NeedChildCase& c : cases) {
    SCOPED_TRACE(c.note);
    const auto request = LoadDocumentFromStream(c.input)->NeedChild("ZBRPCREQ");
    try {
      // When NeedChild succeeds the node name is compared with found, and when it throws the
      // message is compared instead.
      EXPECT_EQ(request->NeedChild(c.name)->NodeName(), c.found);
    } catch (const NeedChildException& e) {
      EXPECT_STREQ(e.what(), c.found);
    }
  }
}

TEST(XmlNodeTest, NeedChildTakesTheFirstMatchAndRaisesAnXmlException) {
  // Both children are named "e", and the first one, with a='1', is returned.
  const auto doc = LoadDocumentFromStream("<r><e a='1'/><e a='2'/></r>");
  EXPECT_EQ(doc->DocumentElement()->NeedChild("e")->GetAttribute("a"), "1");
  // NeedChild on a missing name throws something EXPECT_THROW accepts as XmlException, while
  // FindChild answers nullptr for the same name.
  EXPECT_THROW(doc->NeedChild("ZBRPCREQ"), XmlException);
  EXPECT_EQ(doc->FindChild("ZBRPCREQ"), nullptr);
}

TEST(XmlNodeTest, EnsureChildFindsOrAppends) {
  const auto doc = LoadDocumentFromStream("<cfg><HttpPort>8080</HttpPort><x/></cfg>");
  const auto root = doc->DocumentElement();
  // "httpPort" resolves to the existing "HttpPort" through the first-letter variant, and the
  // unchanged count of 2 shows nothing was appended.
  EXPECT_EQ(root->EnsureChild("httpPort")->TextContent(), "8080");
  EXPECT_EQ(root->ChildNodes().Count(), 2u);

  // A name with no match is appended as a new empty element after the existing children, and
  // asking again returns that same node.
  const auto created = root->EnsureChild("missing");
  EXPECT_EQ(root->ChildNodes().Count(), 3u);
  EXPECT_EQ(root->ChildNodes().Item(2), created);
  EXPECT_EQ(created->NodeType(), XmlNodeType::kElement);
  EXPECT_EQ(created->TextContent(), "");
  EXPECT_EQ(root->EnsureChild("missing"), created);
  EXPECT_EQ(Save(*doc),
            "\r\n<cfg>\r\n\t<HttpPort>8080</HttpPort>\r\n\t<x/>\r\n\t<missing/>\r\n</cfg>");
}

TEST(XmlNodeTest, EnsureChildCreatesTheNameTheLookUpResolved) {
  // "httpPort" is known (as an attribute) but no child carries it: the new element takes the
  // known spelling.
  const auto doc = LoadDocumentFromStream("<cfg httpPort='1'/>");
  // The look-up resolves "HttpPort" to the registered "httpPort" because the attribute put it in
  // the table. The new element is created under that id.
  EXPECT_EQ(doc->DocumentElement()->EnsureChild("HttpPort")->NodeName(), "httpPort");
}

TEST(XmlNodeTest, AppendElementAddsEvenWhenTheNameExists) {
  const auto doc = LoadDocumentFromStream("<r><e/></r>");
  const auto root = doc->DocumentElement();
  const auto added = root->AppendElement("e");
  EXPECT_EQ(root->ChildNodes().Count(), 2u);
  EXPECT_EQ(root->ChildNodes().Item(1), added);
  // Equal NameId values show the new element reuses the table entry rather than registering "e"
  // again.
  EXPECT_EQ(added->NameId(), root->ChildNodes().Item(0)->NameId());
  EXPECT_THROW(root->ChildNodes().Item(2), std::out_of_range);
}

TEST(XmlNodeTest, RemovedChildStaysValidWhileHeld) {
  std::shared_ptr<TXmlNode> request;
  {
    const auto doc = LoadDocumentFromStream("<?xml version='1.0'?><REQ p='v'><a>1</a></REQ>");
    request = doc->NeedChild("REQ");
    // RemoveChild answers true only while the node is still a child, so the second call returns
    // false.
    EXPECT_TRUE(doc->RemoveChild(request.get()));
    EXPECT_FALSE(doc->RemoveChild(request.get()));
    EXPECT_EQ(doc->FindChild("REQ"), nullptr);
    EXPECT_EQ(Save(*doc), "<?xml version=\"1.0\"?>");
  }
  // The document is gone; the removed subtree and its name table live on.
  EXPECT_EQ(request->NodeName(), "REQ");
  EXPECT_EQ(request->GetAttribute("p"), "v");
  EXPECT_EQ(request->NeedChild("a")->TextContent(), "1");
}

TEST(XmlNodeTest, ChildOutlivesItsDocument) {
  std::shared_ptr<TXmlElement> root;
  { root = LoadDocumentFromStream("<root><child/></root>")->DocumentElement(); }
  EXPECT_EQ(root->NodeName(), "root");
  EXPECT_EQ(root->ChildNodes().Item(0)->NodeName(), "child");
}

TEST(XmlNodeTest, ReadsAttributesWithDefaultAndLookUpRule) {
  const auto doc = LoadDocumentFromStream("<r procname='Op' Id='7' empty=''/>");
  const auto root = doc->DocumentElement();
  EXPECT_EQ(root->GetAttribute("procname"), "Op");
  // "id" matches "Id" by varying the first letter. "ID" differs in a later letter, so its default
  // comes back.
  EXPECT_EQ(root->GetAttribute("id", "none"), "7");  // Id: first letter varied
  EXPECT_EQ(root->GetAttribute("ID", "none"), "none");
  // An attribute that is present but empty returns "" rather than the default.
  EXPECT_EQ(root->GetAttribute("empty", "none"), "");
  EXPECT_EQ(root->GetAttribute("absent"), "");
  // Reading registers nothing: a request that asks for absent attributes cannot fill the
  // document's name table.
  const int names = doc->NameTable()->Count();
  EXPECT_EQ(root->GetAttribute("absent2", "none"), "none");
  EXPECT_EQ(doc->NameTable()->Count(), names);
  EXPECT_EQ(doc->NameTable()->Find("absent2"), -1);
}

TEST(XmlNodeTest, SetAttributeReplacesInPlaceOrAppends) {
  const auto doc = LoadDocumentFromStream("<r a='1' b='2'/>");
  const auto root = doc->DocumentElement();
  root->SetAttribute("a", std::string("x"));
  root->SetAttribute("c", int64_t{3});
  root->SetAttribute("B", std::string("4"));  // set uses the exact name
  // "a" keeps its first position with the new value, and "c" and "B" are appended in the order
  // they were set.
  EXPECT_EQ(Save(*doc), "\r\n<r a=\"x\" b=\"2\" c=\"3\" B=\"4\"/>");
}

TEST(XmlNodeTest, TextContentJoinsTextAndCDataChildren) {
  const auto doc = LoadDocumentFromStream(
      "<r>one<![CDATA[two]]><e>skipped</e>three<![CDATA[ four]]><!--no-->five</r>");
  // A blank goes before a text child once text has been collected; CDATA is appended directly.
  EXPECT_EQ(doc->DocumentElement()->TextContent(), "onetwo three four five");
  // The empty CDATA adds nothing, so no text has been collected yet and "x" gets no leading blank.
  EXPECT_EQ(LoadDocumentFromStream("<r><![CDATA[]]>x</r>")->DocumentElement()->TextContent(), "x");
  // Text is returned as stored, with its surrounding blanks kept.
  EXPECT_EQ(LoadDocumentFromStream("<r> 8080 </r>")->DocumentElement()->TextContent(), " 8080 ");
}

TEST(XmlNodeTest, TypedValueComesFromChildrenOrTheStoredValue) {
  const auto doc = LoadDocumentFromStream("<r><a>x<![CDATA[y]]></a><b/></r>");
  const auto root = doc->DocumentElement();
  auto a = std::static_pointer_cast<TXmlElement>(root->NeedChild("a"));
  auto b = std::static_pointer_cast<TXmlElement>(root->NeedChild("b"));
  // Element "a" gets its value from its children, "x" and CDATA "y" joined to "xy". "b" has no
  // children and no stored value, so it gives an empty variant.
  EXPECT_EQ(a->GetTypedValue(), XmlValue(std::string("xy")));
  EXPECT_EQ(b->GetTypedValue(), XmlValue());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(b->GetTypedValue()));

  // Setting a typed value drops the element's children and keeps the value apart from them. The
  // saved text still prints it as -5.
  a->SetTypedValue(int32_t{-5});
  EXPECT_EQ(a->ChildNodes().Count(), 0u);
  EXPECT_EQ(a->GetTypedValue(), XmlValue(int32_t{-5}));
  EXPECT_EQ(a->TextContent(), "");  // an element's text comes from its children only
  EXPECT_EQ(Save(*doc), "\r\n<r>\r\n\t<a>-5</a>\r\n\t<b/>\r\n</r>");
}

TEST(XmlNodeTest, DocumentElementIsTheFirstTopLevelElement) {
  // The declaration and the comment are passed over, and only the first element is returned, not
  // "second".
  const auto doc = LoadDocumentFromStream("<?xml version='1.0'?><!--c--><first/><second/>");
  EXPECT_EQ(doc->DocumentElement()->NodeName(), "first");
  const auto empty = TXmlDocument::Create();
  EXPECT_EQ(empty->DocumentElement(), nullptr);
  empty->AppendComment("c");
  EXPECT_EQ(empty->DocumentElement(), nullptr);
}

struct CodePageCase {
  const char* input;
  int code_page;
};

TEST(XmlNodeTest, CodePageComesFromTheFirstTopLevelNode) {
  // The encoding is read only from the first top-level node. With no encoding attribute the result
  // is UTF-8, and an unknown or empty one gives the default. Both spellings map to each code page,
  // names compare without case, and an element's encoding attribute counts too.
  const CodePageCase cases[] = {
      {"<a/>", kCodePageUtf8},
      {"<?xml version='1.0'?><a/>", kCodePageUtf8},
      {"<?xml encoding='utf-8'?><a/>", kCodePageUtf8},
      {"<?xml encoding='WINDOWS-1251'?><a/>", kCodePage1251},
      {"<?xml encoding='windows-1251'?><a/>", kCodePage1251},
      {"<?xml encoding='ibm866'?><a/>", kCodePage866},
      {"<?xml encoding='Cp866'?><a/>", kCodePage866},
      {"<?xml encoding='koi8-r'?><a/>", kCodePageDefault},
      {"<?xml encoding=''?><a/>", kCodePageDefault},
      {"<a encoding='windows-1251'/>", kCodePage1251},
      {"<!--c--><?xml encoding='windows-1251'?><a/>", kCodePageUtf8},
  };
  for (const CodePageCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(LoadDocumentFromStream(c.input)->CodePage(), c.code_page);
  }
}

}  // namespace
}  // namespace cardsrv::xml
