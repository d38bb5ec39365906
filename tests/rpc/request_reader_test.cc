/*
 * These tests check how a request document becomes an ordered list of typed parameters plus a
 * procedure name, and which inputs it refuses with which messages. Request wraps parameter
 * elements in the fixed ZBRPCREQ/ConstantParams frame, and ReadParams loads the text, calls
 * ReadRequestDocument and renders each value as "kind:text". ReadError runs the same path and
 * returns the thrown message. The last test calls FindParamById directly on the loaded container.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rpc/endpoint_internal.h"
#include "xml/base64.h"

namespace cardsrv::rpc {
namespace {

// A request document whose ConstantParams hold `params` verbatim.
std::string Request(std::string_view params) {
  // The procname attribute is fixed, so ProcnameIsReturnedOrEmpty can check it is returned
  // unchanged.
  return "<?xml version=\"1.0\"?><ZBRPCREQ procname=\"pdsanyoperation\"><ConstantParams>" +
         std::string(params) + "</ConstantParams></ZBRPCREQ>";
}

// Reads a request; each parameter rendered as "kind:text" (integers in decimal, strings raw).
std::vector<std::string> ReadParams(const std::string& body, std::string* procname = nullptr) {
  const auto document = xml::LoadDocumentFromStream(body);
  cards::TArrayOfConst params;
  // Presetting "junk" shows that ReadRequestDocument always overwrites the name, leaving it empty
  // when the attribute is absent.
  std::string name = "junk";
  ReadRequestDocument(*document, params, name);
  if (procname != nullptr) {
    *procname = name;
  }
  std::vector<std::string> rendered;
  for (const cards::TypedValue& value : params) {
    // Only kKindLongString is rendered as text. Every other kind goes through ValueAsInt64, and
    // the kind is printed as its number (0, 11 and 16 in the expectations).
    const std::string text = value.kind() == cards::kKindLongString
                                 ? cards::ValueAsString(value)
                                 : std::to_string(cards::ValueAsInt64(value));
    rendered.push_back(std::to_string(value.kind()) + ":" + text);
  }
  return rendered;
}

// Returns "no error" when the read succeeds, so a case expected to fail shows up as a plain
// mismatch.
std::string ReadError(const std::string& body) {
  try {
    ReadParams(body);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST(ReadRequestDocument, OrderingGapsDuplicatesAndKinds) {
  struct Case {
    std::string params;
    std::vector<std::string> expected;
    const char* note;
  };
  const Case cases[] = {
      {"", {}, "empty container"},
      {"<I32Value id=\"2\">20</I32Value><I32Value id=\"0\">0</I32Value><I32Value "
       "id=\"1\">10</I32Value>",
       {"0:0", "0:10", "0:20"},
       "id order, not document order"},
      {"<I32Value id=\"5\">5</I32Value><I32Value id=\"2\">2</I32Value><I32Value "
       "id=\"9\">9</I32Value>",
       {"0:2", "0:5", "0:9"},
       "gaps vanish"},
      {"<B64Value id=\"0\">QQ==</B64Value><B64Value id=\"0\">Qg==</B64Value>",
       {"11:A", "11:A"},
       "a duplicate id repeats its first element"},
      {"<I32Value id=\" 7\">1</I32Value><I32Value id=\"$A\">2</I32Value><I32Value "
       "id=\"0x0B\">3</I32Value>",
       {"0:1", "0:2", "0:3"},
       "id syntax: leading blank, $ and 0x prefixes"},
      {"<I64Value id=\"0\">-9223372036854775808</I64Value><I64Value "
       "id=\"1\">$7FFFFFFFFFFFFFFF</I64Value>"
       "<I64Value id=\"2\">2.5</I64Value><I64Value id=\"3\">3.5</I64Value><I64Value "
       "id=\"4\">1e3</I64Value>"
       "<I64Value id=\"5\"> 12 </I64Value><I64Value id=\"6\"/>",
       {"16:-9223372036854775808", "16:9223372036854775807", "16:2", "16:4", "16:1000", "16:12",
        "16:0"},
       "64-bit: integer syntax, then plain, then real rounded half to even; empty is 0"},
      {"<I32Value id=\"0\">-2147483648</I32Value><I32Value id=\"1\">$FFFFFFFF</I32Value>"
       "<I32Value id=\"2\"> +42 </I32Value><I32Value id=\"3\"></I32Value><I32Value "
       "id=\"4\">2.5</I32Value>",
       {"0:-2147483648", "0:-1", "0:42", "0:0", "0:2"},
       "32-bit: plain conversion first, hexadecimal through the integer syntax"},
      {"<B64Value id=\"0\">\r\n  QUJD\r\n  REVG \r\n</B64Value><B64Value id=\"1\"/><B63Value "
       "id=\"2\">YWJj</B63Value>",
       {"11:ABCDEF", "11:", "11:abc"},
       "Base64 with blanks and line breaks; empty; a short string arrives as kind 11"},
      {"<B64Value id=\"0\">&#65;&#65;&#69;&#61;</B64Value>",
       {std::string("11:\0\x01", 5)},
       "references are resolved before decoding"},
  };
  // The references case spells out its expected length because the decoded bytes start with a NUL.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(ReadParams(Request(c.params)), c.expected);
  }
}

// 189 bytes encode to 189/3*4 = 252 characters, which is under the 255 cut, so they decode whole.
// 192 bytes encode to 256 characters, and cutting to 255 leaves only three characters in the last
// group of four.
TEST(ReadRequestDocument, ShortStringIsCutTo255Characters) {
  const std::string bytes189(189, 'x');
  const std::string text252 = xml::Base64Encode(bytes189);
  ASSERT_EQ(text252.size(), 252U);
  EXPECT_EQ(ReadParams(Request("<B63Value id=\"0\">" + text252 + "</B63Value>")),
            std::vector<std::string>{"11:" + bytes189});
  // 256 characters cut to 255 leave an incomplete last group, which the decoder refuses.
  const std::string text256 = xml::Base64Encode(std::string(192, 'y'));
  EXPECT_EQ(ReadError(Request("<B63Value id=\"0\">" + text256 + "</B63Value>")),
            "Bad Base64 format");
}

TEST(ReadRequestDocument, ProcnameIsReturnedOrEmpty) {
  std::string procname;
  // The same string is reused in both calls, so the second call must overwrite it with an empty
  // name.
  ReadParams(Request(""), &procname);
  EXPECT_EQ(procname, "pdsanyoperation");
  ReadParams("<ZBRPCREQ><ConstantParams/></ZBRPCREQ>", &procname);
  EXPECT_EQ(procname, "");
}

// An id must be digits with no trailing blank or decimal point, within the signed 32-bit range. A
// comment or text node in the container counts as a parameter without an id and fails with the id
// message. Element names are case-sensitive. Decimal 2147483648 reports an overflow, while the hex
// value $1FFFFFFFF reports a failed conversion.
TEST(ReadRequestDocument, Failures) {
  struct Case {
    std::string body;
    std::string message;
  };
  const std::string id_error = "Attribute \"id\" must be a integer";
  const Case cases[] = {
      {"<Other/>", "Error: child element \"ZBRPCREQ\" not found."},
      {"<ZBRPCREQ><Params/></ZBRPCREQ>", "Error: child element \"ConstantParams\" not found."},
      {Request("<I32Value>1</I32Value>"), id_error},
      {Request("<I32Value id=\"\">1</I32Value>"), id_error},
      {Request("<I32Value id=\"7 \">1</I32Value>"), id_error},
      {Request("<I32Value id=\"7.0\">1</I32Value>"), id_error},
      {Request("<I32Value id=\"2147483648\">1</I32Value>"), id_error},
      {Request("<!-- a comment --><I32Value id=\"0\">1</I32Value>"), id_error},
      {Request("text<I32Value id=\"0\">1</I32Value>"), id_error},
      {Request("<I32Value id=\"-1\">1</I32Value>"), "Attribute \"id\" must not be negative"},
      {Request("<I32VALUE id=\"0\">1</I32VALUE>"), "Unsupported type data: I32VALUE"},
      {Request("<i32value id=\"0\">1</i32value>"), "Unsupported type data: i32value"},
      {Request("<Other id=\"0\"/>"), "Unsupported type data: Other"},
      {Request("<I32Value id=\"0\">abc</I32Value>"),
       "Could not convert variant of type (String) into type (Integer)"},
      {Request("<I32Value id=\"0\">2147483648</I32Value>"),
       "Overflow while converting variant of type (String) into type (Integer)"},
      {Request("<I32Value id=\"0\">$1FFFFFFFF</I32Value>"),
       "Could not convert variant of type (String) into type (Integer)"},
      {Request("<I64Value id=\"0\">12abc</I64Value>"),
       "Could not convert variant of type (String) into type (Int64)"},
      {Request("<I64Value id=\"0\">1e300</I64Value>"),
       "Could not convert variant of type (String) into type (Int64)"},
      {Request("<B64Value id=\"0\">QQ=</B64Value>"), "Bad Base64 format"},
      {Request("<B64Value id=\"0\">Q!==</B64Value>"), "Bad Base64 format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(ReadError(c.body), c.message);
  }
}

// A lower-case first letter is still found, but an all-capitals name is not, and the message uses
// the canonical spelling.
TEST(ReadRequestDocument, NameLookUpFindsLowerCaseFirstLetterOnly) {
  EXPECT_EQ(ReadParams("<ZBRPCREQ><constantParams><I32Value id=\"0\">3</I32Value>"
                       "</constantParams></ZBRPCREQ>"),
            std::vector<std::string>{"0:3"});
  EXPECT_EQ(ReadError("<ZBRPCREQ><CONSTANTPARAMS/></ZBRPCREQ>"),
            "Error: child element \"ConstantParams\" not found.");
}

// Ids are compared by value, so "$3" matches 3 as well. The first match in document order wins,
// and an id that is absent gives nullptr.
TEST(FindParamById, FirstMatchInDocumentOrder) {
  const auto document = xml::LoadDocumentFromStream(
      Request("<I32Value id=\"3\">a</I32Value><B64Value id=\"$3\">b</B64Value>"));
  const auto container = document->NeedChild("ZBRPCREQ")->NeedChild("ConstantParams");
  const auto found = FindParamById(*container, 3);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->NodeName(), "I32Value");
  EXPECT_EQ(FindParamById(*container, 4), nullptr);
}

}  // namespace
}  // namespace cardsrv::rpc
