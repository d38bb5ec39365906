// Percent-decoding, parameters, target decoding, content types, dates and the header list. Expected
// values are worked out by hand or taken from the RFC examples.
#include <gtest/gtest.h>

#include "http/http.h"
#include "http/http_internal.h"

namespace cardsrv::http::detail {
namespace {

// Each case pairs an input with the target encoding for %u escapes and the exact bytes expected.
// The expectations fix the decoder's rules: a bad hex pair drops the percent sign and both
// following characters, a cut-short escape uses whatever digit is there, and %u reads up to four
// hex digits. Under kUtf8 those digits are written as UTF-8; under kEightBit they become one byte,
// and a code point the byte cannot hold, such as U+20AC here, becomes "?".
TEST(PercentDecodeTest, Table) {
  struct Case {
    const char* note;
    std::string_view in;
    TByteEncoding enc;
    // A string_view with an explicit length, so that the NUL case keeps its embedded zero byte.
    std::string_view out;
  };
  const Case cases[] = {
      {"blank escape", "/a%20b", TByteEncoding::kUtf8, "/a b"},
      {"upper and lower hex", "%4a%4B", TByteEncoding::kUtf8, "JK"},
      {"plus stays plus", "a+b", TByteEncoding::kUtf8, "a+b"},
      {"bad digits give nothing, both skipped", "%zz1", TByteEncoding::kUtf8, "1"},
      {"one good one bad digit give nothing", "x%4z", TByteEncoding::kUtf8, "x"},
      {"cut short uses the digit there", "%4", TByteEncoding::kUtf8, "\x04"},
      {"lone percent at end", "a%", TByteEncoding::kUtf8, "a"},
      {"raw bytes pass", "%C3%A9", TByteEncoding::kEightBit, "\xC3\xA9"},
      {"%u ASCII", "%u0041", TByteEncoding::kUtf8, "A"},
      {"%U capital", "%U0042", TByteEncoding::kEightBit, "B"},
      {"%u latin-1 in UTF-8", "%u00e9", TByteEncoding::kUtf8, "\xC3\xA9"},
      {"%u latin-1 in 8-bit", "%u00e9", TByteEncoding::kEightBit, "\xE9"},
      {"%u euro in UTF-8", "%u20AC", TByteEncoding::kUtf8, "\xE2\x82\xAC"},
      {"%u euro in 8-bit", "%u20AC", TByteEncoding::kEightBit, "?"},
      {"surrogate pair", "%uD83D%uDE00", TByteEncoding::kUtf8, "\xF0\x9F\x98\x80"},
      {"lone high surrogate", "%uD83Dx", TByteEncoding::kUtf8, "?x"},
      {"%u cut short", "%u41", TByteEncoding::kUtf8, "A"},
      {"%u bad digits skip four", "%uzz41x", TByteEncoding::kUtf8, "x"},
      {"%u with no digits", "%u", TByteEncoding::kUtf8, ""},
      {"NUL byte", "a%00b", TByteEncoding::kUtf8, std::string_view("a\0b", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(PercentDecode(c.in, c.enc), c.out);
  }
}

// Splitting is on '&'. Empty pieces between separators and at the front are kept, a trailing empty
// piece is dropped, and empty input gives no parameters. '+' turns into a blank before escapes are
// decoded, so "a+b%2Bc" becomes "a b+c": the '+' that comes from %2B is not turned into a blank.
TEST(DecodeParamsTest, Table) {
  struct Case {
    std::string_view in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"x=1&y=2", {"x=1", "y=2"}},
      {"a&&b", {"a", "", "b"}},
      {"a&", {"a"}},
      {"&a", {"", "a"}},
      {"", {}},
      {"flag", {"flag"}},
      {"q=a+b%2Bc", {"q=a b+c"}},
      {"n=%e9", {"n=\xE9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // kEightBit lets "%e9" come through as the single byte 0xE9.
    EXPECT_EQ(DecodeParams(c.in, TByteEncoding::kEightBit), c.out);
  }
}

// The path loses any fragment, has backslashes turned into slashes and is percent-decoded, so %2F
// ends up as a plain slash. For an absolute target, the user info, port and IPv6 brackets are
// stripped from the host, and a target with no path gives "/".
TEST(DecodeDocumentPathTest, Table) {
  struct Case {
    std::string_view target;
    std::string_view path;
    std::string_view host;
  };
  const Case cases[] = {
      {"/api/x", "/api/x", ""},
      {"\\api\\x", "/api/x", ""},
      {"", "", ""},
      {"doc", "doc", ""},
      {"/a%20b", "/a b", ""},
      {"/a%2Fb", "/a/b", ""},
      {"/x#frag/ment", "/x", ""},
      {"http://example.com:8080/api/x", "/api/x", "example.com"},
      {"http://user:pw@[::1]:80/a/b", "/a/b", "::1"},
      {"http://host", "/", "host"},
      {"http://host/d%20ir/f#top", "/d ir/f", "host"},
      // The backslash scan starts after the first colon.
      {"/dir\\sub:x\\y", "/dir\\sub:x/y", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // Presetting "junk" shows that the call clears the host for targets with no authority instead
    // of leaving it alone.
    std::string host = "junk";
    EXPECT_EQ(DecodeDocumentPath(c.target, host), c.path);
    EXPECT_EQ(host, c.host);
  }
}

// SplitContentType takes out only the charset parameter: the name is matched without regard to
// case, quotes are removed and blanks around ';' are dropped, while other parameters stay in the
// type. DefaultCharSet gives ISO-8859-1 for text types, us-ascii for XML text types including a
// "+XML" suffix in any case, and an empty string for anything else.
TEST(ContentTypeTest, SplitAndDefault) {
  struct Case {
    std::string_view text;
    std::string_view content_type;
    std::optional<std::string> charset;
    std::string_view default_charset;
  };
  const Case cases[] = {
      {"text/plain", "text/plain", std::nullopt, "ISO-8859-1"},
      {"text/html; charset=ISO-8859-1", "text/html", "ISO-8859-1", "ISO-8859-1"},
      {"TEXT/Html ;  Charset=\"utf-8\"", "TEXT/Html", "utf-8", "ISO-8859-1"},
      {"text/plain; format=flowed; charset=utf-8", "text/plain; format=flowed", "utf-8",
       "ISO-8859-1"},
      {"text/xml", "text/xml", std::nullopt, "us-ascii"},
      {"text/xml-external-parsed-entity", "text/xml-external-parsed-entity", std::nullopt,
       "us-ascii"},
      {"text/svg+XML", "text/svg+XML", std::nullopt, "us-ascii"},
      {"application/xml", "application/xml", std::nullopt, ""},
      {"application/octet-stream", "application/octet-stream", std::nullopt, ""},
      {"", "", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string content_type = "junk";
    // Presetting "junk" proves that a missing charset resets the optional to nullopt.
    std::optional<std::string> charset = "junk";
    SplitContentType(c.text, content_type, charset);
    EXPECT_EQ(content_type, c.content_type);
    EXPECT_EQ(charset, c.charset);
    EXPECT_EQ(DefaultCharSet(content_type), c.default_charset);
  }
}

// The instants cover the epoch, a leap day and the last second of year 9999.
TEST(FormatHttpDateTest, KnownInstants) {
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  EXPECT_EQ(FormatHttpDate(sys_seconds(seconds(0))), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(sys_seconds(seconds(784111777))), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(FormatHttpDate(sys_seconds(seconds(951782400))), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(FormatHttpDate(sys_seconds(seconds(253402300799))), "Fri, 31 Dec 9999 23:59:59 GMT");
}

// Values made only of token characters pass unchanged. A blank, '/' or 0x7F forces quotes, and '"'
// and '\' inside are escaped with a backslash, so x"y becomes "x\"y".
TEST(QuoteCharSetTest, QuotesOnlyWhenNeeded) {
  EXPECT_EQ(QuoteCharSet("utf-8"), "utf-8");
  EXPECT_EQ(QuoteCharSet("ISO-8859-1"), "ISO-8859-1");
  EXPECT_EQ(QuoteCharSet("a b"), "\"a b\"");
  EXPECT_EQ(QuoteCharSet("x/y"), "\"x/y\"");
  EXPECT_EQ(QuoteCharSet("x\"y"), "\"x\\\"y\"");
  EXPECT_EQ(QuoteCharSet("a\\b"), "\"a\\\\b\"");
  EXPECT_EQ(QuoteCharSet("a\x7f"), "\"a\x7f\"");
}

TEST(HeaderListTest, LookupRules) {
  THeaderList h;
  // Lines starting with a blank or tab continue the previous header. "X-Fold: a", "  b ", "\tc"
  // join with single blanks into "a b c".
  for (const char* line : {"Content-Length:  7 ", "content-length: 9", "X-Fold: a", "  b ", "\tc",
                           "Cookie: a=1", "cookie: b=2", "NoColon", "Empty:"}) {
    h.Add(line);
  }
  // Names match without regard to case, and Values returns only the first matching header, so the
  // value is 7 and not 9.
  EXPECT_EQ(h.Values("CONTENT-LENGTH"), "7");
  EXPECT_EQ(h.Values("x-fold"), "a b c");
  EXPECT_EQ(h.AllValues("Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_TRUE(h.Contains("empty"));
  EXPECT_EQ(h.Values("Empty"), "");
  // A line without a colon adds no header, and a continuation's text never becomes a name.
  EXPECT_FALSE(h.Contains("NoColon"));
  EXPECT_FALSE(h.Contains("b"));

  // SetValue rewrites the first matching line in place, using the caller's spelling of the name,
  // and leaves the later duplicate alone.
  h.SetValue("CONTENT-length", "3");
  EXPECT_EQ(h.Lines()[0], "CONTENT-length: 3");
  EXPECT_EQ(h.Lines()[1], "content-length: 9");
  // A name that is not yet present is appended at the end.
  h.SetValue("New", "v");
  EXPECT_EQ(h.Lines().back(), "New: v");
}

}  // namespace
}  // namespace cardsrv::http::detail
