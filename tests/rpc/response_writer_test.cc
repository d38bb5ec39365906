/*
 * Checks how WriteResponseDocument turns a loaded request document into the response, byte for
 * byte as saved. Respond loads the request text, rewrites that same document in place and saves
 * it, so each expectation shows which request nodes survive: a leading declaration and other
 * top-level nodes stay, the request root goes, and a ZBRPCRSP element with the upper-cased
 * operation name and one VariableParams child is appended last. Results are cards::TArrayOfConst
 * lists. Their order gives the id attributes from 0, and each value's kind picks its element name.
 */
#include <gtest/gtest.h>

#include <string>

#include "rpc/endpoint_internal.h"

namespace cardsrv::rpc {
namespace {

// Kept verbatim when the request has it; the saved output then goes on with CR LF before the
// response element.
constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="windows-1251"?>)";

// Bytes with the values 0, 1, 2 and so on, so the Base64 text is predictable: the three bytes 00
// 01 02 encode as AAEC.
std::string Bytes(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    bytes.push_back(static_cast<char>(i));
  }
  return bytes;
}

// Rewrites `request` into the response for `results` and returns the saved bytes.
std::string Respond(std::string_view request, std::string_view operation,
                    const cards::TArrayOfConst& results) {
  const auto document = xml::LoadDocumentFromStream(request);
  WriteResponseDocument(*document, operation, results);
  std::string out;
  xml::SaveDocumentToStream(*document, out);
  return out;
}

// A one-element result list holding `bytes` as a string value, which the writer emits as a
// B64Value.
cards::TArrayOfConst LongStringResult(const std::string& bytes) {
  cards::TArrayOfConst results;
  cards::TypedValue transient;
  cards::ValueFromString(bytes, transient);
  results.SetLength(1);
  cards::CopyValue(transient, results[0]);
  return results;
}

TEST(WriteResponseDocument, WorkedLayoutWithDeclaration) {
  cards::TArrayOfConst results;
  results.SetLength(2);
  cards::ValueFromInt32(30, results[0]);
  cards::ValueFromString("abc", results[1]);
  const std::string request =
      std::string(kDeclaration) + "<ZBRPCREQ procname=\"whatever\"><ConstantParams/></ZBRPCREQ>";
  // The request's own procname plays no part: the element takes the operation argument,
  // upper-cased.
  EXPECT_EQ(Respond(request, "pdsgetmaxprotocol", results),
            std::string(kDeclaration) +
                "\r\n<ZBRPCRSP procname=\"PDSGETMAXPROTOCOL\">"
                "\r\n\t<VariableParams>"
                "\r\n\t\t<I32Value id=\"0\">30</I32Value>"
                "\r\n\t\t<B64Value id=\"1\">YWJj</B64Value>"
                "\r\n\t</VariableParams>"
                "\r\n</ZBRPCRSP>");
}

TEST(WriteResponseDocument, Layouts) {
  struct Case {
    std::string request;
    std::function<cards::TArrayOfConst()> results;
    std::string expected;
    const char* note;
  };
  const std::string plain_request = "<ZBRPCREQ><ConstantParams/></ZBRPCREQ>";
  const Case cases[] = {
      {plain_request, [] { return cards::TArrayOfConst(); },
       "\r\n<ZBRPCRSP procname=\"PDSANYOPERATION\">\r\n\t<VariableParams/>\r\n</ZBRPCRSP>",
       "no results: an empty-element container; no declaration: starts with CR LF"},
      {plain_request,
       [] {
         cards::TArrayOfConst r;
         r.SetLength(3);
         cards::ValueFromInt32(-5, r[0]);
         cards::TypedValue s;
         cards::ValueFromString("\xff", s);
         cards::CopyValue(s, r[1]);
         // -9000000000 lies outside the 32-bit range, and it is written as an I64Value with its
         // full decimal text.
         cards::ValueFromInt64(-9000000000LL, r[2]);
         return r;
       },
       "\r\n<ZBRPCRSP procname=\"PDSANYOPERATION\">\r\n\t<VariableParams>"
       "\r\n\t\t<I32Value id=\"0\">-5</I32Value>\r\n\t\t<B64Value id=\"1\">/w==</B64Value>"
       "\r\n\t\t<I64Value id=\"2\">-9000000000</I64Value>\r\n\t</VariableParams>\r\n</ZBRPCRSP>",
       "the three kinds in list order"},
      {plain_request, [] { return LongStringResult(""); },
       "\r\n<ZBRPCRSP procname=\"PDSANYOPERATION\">\r\n\t<VariableParams>"
       "\r\n\t\t<B64Value id=\"0\"/>\r\n\t</VariableParams>\r\n</ZBRPCRSP>",
       "an empty byte string has no content"},
      {"<!-- before --><ZBRPCREQ/><!-- after -->", [] { return cards::TArrayOfConst(); },
       "<!-- before --><!-- after -->\r\n<ZBRPCRSP procname=\"PDSANYOPERATION\">"
       "\r\n\t<VariableParams/>\r\n</ZBRPCRSP>",
       "other top-level nodes stay; the response goes last"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(Respond(c.request, "pdsanyoperation", c.results()), c.expected);
  }
}

TEST(WriteResponseDocument, Base64LineBreaksFollowTheByteCount) {
  struct Case {
    int bytes;
    std::string text;
  };
  // Where the breaks fall depends on the byte count, as these four cases pin it. Each break is
  // saved as the character references &#13;&#10;, and the 3-byte text has none.
  const Case cases[] = {
      {3, "AAEC"},
      {4, "AAEC&#13;&#10;Aw==&#13;&#10;"},
      {30, "AAECAwQFBgcICQoLDA0ODxAREhMU&#13;&#10;FRYXGBkaGxwd"},
      {60,
       "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKiss&#13;&#10;"
       "LS4vMDEyMzQ1Njc4OTo7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(Respond("<ZBRPCREQ/>", "pdsanyoperation", LongStringResult(Bytes(c.bytes))),
              "\r\n<ZBRPCRSP procname=\"PDSANYOPERATION\">\r\n\t<VariableParams>"
              "\r\n\t\t<B64Value id=\"0\">" +
                  c.text + "</B64Value>\r\n\t</VariableParams>\r\n</ZBRPCRSP>");
  }
}

TEST(WriteResponseDocument, RefusesResultsWithoutAWireName) {
  cards::TArrayOfConst results;
  results.SetLength(1);
  // A Char value has no response element kind, so the writer throws Exception instead of writing
  // it.
  results[0] = cards::TypedValue::Char('x');
  const auto document = xml::LoadDocumentFromStream("<ZBRPCREQ/>");
  EXPECT_THROW(WriteResponseDocument(*document, "pdsanyoperation", results), Exception);
}

}  // namespace
}  // namespace cardsrv::rpc
