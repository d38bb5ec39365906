/*
 * Checks conversion of typed values to text: ValueToText for each XmlValue alternative, including
 * currency, dates and byte arrays, and conversion of UTF-16 strings into the bytes of a code page.
 * A failed conversion gives the fixed text "*** ERROR !!! ***", and AppendValueText shows that
 * only the failed value is replaced. The last test checks that the writer uses the encoding named
 * in the declaration for wide strings, and gives the same bytes as the UTF-8 case when there is
 * none.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "xml/xml.h"

namespace cardsrv::xml {
namespace {

using namespace std::string_literals;

struct ValueCase {
  const char* note;
  XmlValue value;
  std::string text;
};

TEST(XmlValueTest, ConvertsEveryTypeToText) {
  // Currency is an integer in units of 1/10000: 123456 gives 12.3456, 125000 drops trailing zeros
  // to 12.5, -5 gives -0.0005. A date counts days from 1899-12-30 with the fraction as time of
  // day: 36526.5 is noon on 2000-01-01, and -1.25 is one day back at 06:00. Years outside 1 to
  // 9999 and NaN give the error text; 60 zero bytes are 20 Base64 groups, giving 80 A's with no
  // line breaks.
  const ValueCase cases[] = {
      {"empty", XmlValue(), ""},
      {"null", XmlNull{}, "{{null}}"},
      {"text", std::string("a<b\x01"), "a<b\x01"},
      {"int8", int8_t{-128}, "-128"},
      {"uint8", uint8_t{255}, "255"},
      {"int16", int16_t{-32768}, "-32768"},
      {"uint16", uint16_t{65535}, "65535"},
      {"int32", int32_t{-2147483647 - 1}, "-2147483648"},
      {"uint32", uint32_t{4294967295u}, "4294967295"},
      {"int64", int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
      {"uint64", uint64_t{18446744073709551615u}, "18446744073709551615"},
      {"zero", int32_t{0}, "0"},
      {"true", true, "true"},
      {"false", false, "false"},
      {"double", 1.5, "1.5"},
      {"float", 0.25f, "0.25"},
      {"currency", XmlCurrency{123456}, "12.3456"},
      {"currency without trailing zeros", XmlCurrency{125000}, "12.5"},
      {"whole currency", XmlCurrency{-70000}, "-7"},
      {"small negative currency", XmlCurrency{-5}, "-0.0005"},
      {"date epoch", XmlDate{0}, "1899-12-30T00:00:00"},
      {"date with time", XmlDate{36526.5}, "2000-01-01T12:00:00"},
      {"date with quarter day", XmlDate{45000.25}, "2023-03-15T06:00:00"},
      // Before the epoch the whole part counts days back and the fraction is still the time.
      {"date before the epoch", XmlDate{-1.25}, "1899-12-29T06:00:00"},
      {"first day of year 1", XmlDate{-693593}, "0001-01-01T00:00:00"},
      {"last second of year 9999", XmlDate{2958465.99999}, "9999-12-31T23:59:59"},
      {"date after year 9999", XmlDate{2958466}, "*** ERROR !!! ***"},
      {"date before year 1", XmlDate{-693594}, "*** ERROR !!! ***"},
      {"date not a number", XmlDate{std::nan("")}, "*** ERROR !!! ***"},
      {"byte array: Base64 without line breaks", XmlBytes{std::string(60, '\0')},
       std::string(80, 'A')},
      {"empty byte array", XmlBytes{}, ""},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.note);
    // This overload takes the value alone; the wide-string one below also needs a code page.
    EXPECT_EQ(ValueToText(c.value), c.text);
  }
}

struct WideCase {
  const char* note;
  std::u16string text;
  int code_page;
  std::string bytes;
};

TEST(XmlValueTest, ConvertsWideStringsToTheCodePage) {
  // A character with no byte in the code page becomes ?, while an unpaired surrogate or an
  // unsupported code page number fails the whole string with the error text.
  const WideCase cases[] = {
      {"ASCII", u"Az", kCodePageUtf8, "Az"},
      {"Cyrillic in UTF-8", u"\u0419\u044f", kCodePageUtf8, "\xd0\x99\xd1\x8f"},
      {"the system code page is UTF-8", u"\u0419", kCodePageDefault, "\xd0\x99"},
      {"three-byte UTF-8", u"\u20ac", kCodePageUtf8, "\xe2\x82\xac"},
      {"surrogate pair", u"\U0001F600", kCodePageUtf8, "\xf0\x9f\x98\x80"},
      {"unpaired high surrogate", u"a\xd800", kCodePageUtf8, "*** ERROR !!! ***"},
      {"unpaired low surrogate", u"\xdc00z", kCodePageUtf8, "*** ERROR !!! ***"},
      {"Cyrillic in 1251", u"\u0419\u044f\u0401\u20ac", kCodePage1251, "\xc9\xff\xa8\x88"},
      {"Cyrillic in 866", u"\u0419\u044f\u0401\u2588", kCodePage866, "\x89\xef\xf0\xdb"},
      {"characters missing from the code page", u"\u00e9\u20ac", kCodePage866, "??"},
      {"an unsupported code page", u"x", 437, "*** ERROR !!! ***"},
  };
  for (const WideCase& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(ValueToText(c.text, c.code_page), c.bytes);
  }
}

TEST(XmlValueTest, ReplacesOnlyTheFailedValueWithTheErrorText) {
  std::string out = "kept:";
  // 1e300 days is far past year 9999; the text already in the string is kept.
  AppendValueText(XmlDate{1e300}, kCodePageUtf8, out);
  EXPECT_EQ(out, "kept:*** ERROR !!! ***");
}

TEST(XmlValueTest, WritesWideStringsInTheDocumentsCodePage) {
  const auto doc = LoadDocumentFromStream("<?xml version='1.0' encoding='windows-1251'?><a/>");
  // < and > are escaped, and the character becomes the one code-page byte shown in the expected
  // text; the attribute converts the same way.
  doc->DocumentElement()->SetTypedValue(std::u16string(u"<\u0419>"));
  doc->DocumentElement()->SetAttribute("w", std::u16string(u"\u0430"));
  std::string out;
  SaveDocumentToStream(*doc, out);
  EXPECT_EQ(out,
            "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\r\n<a w=\"\xe0\">&lt;\xc9&gt;</a>");

  const auto plain = LoadDocumentFromStream("<a/>");
  plain->DocumentElement()->SetTypedValue(std::u16string(u"\u0419"));
  out.clear();
  SaveDocumentToStream(*plain, out);
  // Without a declaration the character gets the same two bytes as in the UTF-8 conversion case.
  EXPECT_EQ(out, "\r\n<a>\xd0\x99</a>");
}

}  // namespace
}  // namespace cardsrv::xml
