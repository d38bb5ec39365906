#include <gtest/gtest.h>

#include <string>

#include "base/activity_log.h"
#include "rpc/endpoint_internal.h"
#include "support/files.h"

namespace cardsrv::rpc {
namespace {

constexpr std::string_view kDeclaration = R"(<?xml version="1.0" encoding="windows-1251"?>)";

TEST(RouteOperation, PathsAndNames) {
  struct Case {
    const char* path;
    std::optional<std::size_t> index;
    const char* name;
  };
  const Case cases[] = {
      {"/API/PdsGetMaxProtocol", 0, "pdsgetmaxprotocol"},
      {"/api/pdsanyoperation", 1, "pdsanyoperation"},
      {"/api/pdsanyoperation.xml", 1, "pdsanyoperation"},
      {"/API/Sub/PdsAnyOperation.xml", 1, "pdsanyoperation"},
      {"/api/any/deeper/path/pdsanyoperation", 1, "pdsanyoperation"},
      {"/api/x:pdsgetmaxprotocol", 0, "pdsgetmaxprotocol"},
      {"/api/x\\pdsgetmaxprotocol", 0, "pdsgetmaxprotocol"},
      {"/apix/pdsanyoperation", std::nullopt, ""},
      {"/x/api/pdsanyoperation", std::nullopt, ""},
      {"/api/pdsanyoperation/", std::nullopt, ""},
      {"/api/", std::nullopt, ""},
      {"/api/pdsanyoperation.v1.xml", std::nullopt, ""},
      {"/api/pdsanyoperations", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string name = "unchanged";
    EXPECT_EQ(RouteOperation(c.path, name), c.index);
    EXPECT_EQ(name, c.index ? c.name : "unchanged");
  }
}

class RpcCall : public ::testing::Test {
 protected:
  MemoryActivityLog log_;
  cards::DispatcherOptions logged_{cards::kCardImagePath, &log_};
};

std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

TEST_F(RpcCall, ProtocolVersionResponseByteForByte) {
  const std::string request = std::string(kDeclaration) +
                              "<ZBRPCREQ procname=\"pdsanyoperation\"><ConstantParams>"
                              "<I32Value id=\"0\">1</I32Value></ConstantParams></ZBRPCREQ>";
  const std::optional<std::string> reply =
      HandleRpcRequest(request, "", "/API/PdsGetMaxProtocol", log_);
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, std::string(kDeclaration) +
                        "\r\n<ZBRPCRSP procname=\"PDSGETMAXPROTOCOL\">\r\n\t<VariableParams>"
                        "\r\n\t\t<I32Value id=\"0\">-1408093098</I32Value>"
                        "\r\n\t\t<I32Value id=\"1\">30</I32Value>"
                        "\r\n\t\t<I32Value id=\"2\">42</I32Value>"
                        "\r\n\t\t<I32Value id=\"3\">0</I32Value>"
                        "\r\n\t</VariableParams>\r\n</ZBRPCRSP>");
  EXPECT_EQ(log_.Lines(), std::vector<std::string>{"Command: pdsgetmaxprotocol"});
}

TEST_F(RpcCall, CardCommandThroughTheWholeCall) {
  // CQSetProt: request block 02, second parameter empty; the reply block is one zero byte.
  const std::string request =
      "<ZBRPCREQ><ConstantParams><B64Value id=\"0\">Ag==</B64Value><B64Value id=\"1\"/>"
      "</ConstantParams></ZBRPCREQ>";
  EXPECT_EQ(RunRpcCall(request, "pdsanyoperation", logged_),
            "\r\n<ZBRPCRSP procname=\"PDSANYOPERATION\">\r\n\t<VariableParams>"
            "\r\n\t\t<B64Value id=\"0\">AA==</B64Value>\r\n\t</VariableParams>\r\n</ZBRPCRSP>");
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"Command: pdsanyoperation", "Cmd [CQSetProt]: 2"}));
}

// The examples' request documents against responses assembled independently of this code
// from the record layouts (card 8002 with its 429-byte packed payload).
TEST_F(RpcCall, ExampleRequestsGiveTheRecordedResponses) {
  struct Case {
    const char* name;
    const char* operation;
  };
  const Case cases[] = {{"getmaxprotocol", "pdsgetmaxprotocol"},
                        {"setprot", "pdsanyoperation"},
                        {"onecard", "pdsanyoperation"},
                        {"accdl", "pdsanyoperation"},
                        {"transex", "pdsanyoperation"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string request = testing::Source(std::string("examples/") + c.name + ".xml");
    const std::string expected =
        testing::Source(std::string("tests/data/responses/") + c.name + ".response.xml");
    ASSERT_FALSE(request.empty());
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(RunRpcCall(request, c.operation, logged_), expected);
  }
}

// The summary says what the call was as far as it got, failing calls included.
TEST_F(RpcCall, SummaryNamesTheOperationAndTheCommand) {
  struct Case {
    const char* path;
    std::string body;
    const char* operation;
    std::optional<std::uint8_t> command;
    std::optional<std::int64_t> card;
  };
  const std::string card =
      "<ZBRPCREQ><ConstantParams><B64Value id=\"0\">BUIfAAAAAAAAAAAAAAAAAA==</B64Value>"
      "<B64Value id=\"1\"/></ConstantParams></ZBRPCREQ>";
  const std::string short_block =
      "<ZBRPCREQ><ConstantParams><B64Value id=\"0\">BQ==</B64Value>"
      "<B64Value id=\"1\"/></ConstantParams></ZBRPCREQ>";
  const std::string set_prot =
      "<ZBRPCREQ><ConstantParams><B64Value id=\"0\">AkIfAAAAAAAAAAAAAAAAAA==</B64Value>"
      "<B64Value id=\"1\"/></ConstantParams></ZBRPCREQ>";
  const std::string protocol = "<ZBRPCREQ><ConstantParams/></ZBRPCREQ>";
  const Case cases[] = {
      {"/api/PdsGetMaxProtocol.xml", protocol, "pdsgetmaxprotocol", std::nullopt, std::nullopt},
      {"/api/pdsanyoperation", card, "pdsanyoperation", 5, 8002},
      // Fails: the block is too short for its command.
      {"/api/pdsanyoperation", short_block, "pdsanyoperation", 5, std::nullopt},
      {"/api/pdsanyoperation", set_prot, "pdsanyoperation", 2, std::nullopt},
      // Fails before the parameters are read.
      {"/api/pdsanyoperation", "<ZBRPCREQ/>", "pdsanyoperation", std::nullopt, std::nullopt},
      {"/not/rpc", protocol, "", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + (" " + c.body));
    CallSummary summary;
    ErrorOf([&] { HandleRpcRequest(c.body, "", c.path, log_, &summary); });
    EXPECT_EQ(summary.operation, c.operation);
    EXPECT_EQ(summary.command_code, c.command);
    EXPECT_EQ(summary.card_number, c.card);
  }
}

TEST_F(RpcCall, PreconditionComesBeforeThePath) {
  const std::string body = "<ZBRPCREQ><ConstantParams/></ZBRPCREQ>";
  EXPECT_EQ(ErrorOf([&] { HandleRpcRequest(std::nullopt, "", "/not/rpc", log_); }),
            "Incorrect engine version");
  EXPECT_EQ(ErrorOf([&] { HandleRpcRequest(body, "a=1", "/api/pdsanyoperation", log_); }),
            "Incorrect engine version");
  EXPECT_THROW(HandleRpcRequest(std::nullopt, "", "/api/pdsgetmaxprotocol", log_),
               EAssertionFailed);
  EXPECT_EQ(HandleRpcRequest(body, "", "/apix/pdsanyoperation", log_), std::nullopt);
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(RpcCall, FailuresAndTheLogLine) {
  struct Case {
    std::string body;
    std::string message;
    bool logged;
  };
  const Case cases[] = {
      {"", "Error: no root element", false},
      {"not xml at all", "Error: no root element", false},
      {"<ZBRPCREQ>", "Character / expected", false},
      {"<Other/>", "Error: child element \"ZBRPCREQ\" not found.", false},
      {"<ZBRPCREQ><ConstantParams><I32Value id=\"0\">1</I32Value><I32Value id=\"1\">2</I32Value>"
       "</ConstantParams></ZBRPCREQ>",
       "illegal type for string", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    MemoryActivityLog log;
    EXPECT_EQ(ErrorOf([&] { HandleRpcRequest(c.body, "", "/api/pdsanyoperation", log); }),
              c.message);
    EXPECT_EQ(log.Lines().size(), c.logged ? 1U : 0U);
  }
}

// A deep second top-level element would come back indented: 20,000 levels ask for about
// 200 MB of TABs from a request of 140 KB. The request is refused while it is read, before
// the tree is built; 64 levels are allowed (a real request nests 3).
TEST_F(RpcCall, DeepRequestsAreRefusedWhileRead) {
  const auto nested = [](int depth) {
    std::string request = "<ZBRPCREQ><ConstantParams/></ZBRPCREQ>";
    for (int i = 0; i < depth; ++i) {
      request += "<a>";
    }
    for (int i = 0; i < depth; ++i) {
      request += "</a>";
    }
    return request;
  };
  EXPECT_EQ(ErrorOf([&] { RunRpcCall(nested(20000), "pdsgetmaxprotocol", logged_); }),
            "Error: document nested too deeply");
  EXPECT_EQ(ErrorOf([&] { RunRpcCall(nested(65), "pdsgetmaxprotocol", logged_); }),
            "Error: document nested too deeply");
  EXPECT_EQ(ErrorOf([&] { RunRpcCall(nested(64), "pdsgetmaxprotocol", logged_); }), "no error");
  EXPECT_EQ(log_.Lines().size(), 1U);
}

// The cost of a call is bounded where the request is read, not by capping the reply: a reply
// of more than 128 MiB, which a capped serialiser refused, comes out whole. (The same cap
// refused a card image of 100 MB that the server itself makes.)
TEST_F(RpcCall, LargeRepliesAreNotCapped) {
  constexpr std::size_t kQuotes = std::size_t{23} * 1024 * 1024;  // each written as "&quot;"
  std::string request = "<ZBRPCREQ><ConstantParams/></ZBRPCREQ><a>";
  request.append(kQuotes, '"');
  request += "</a>";
  std::string reply;
  EXPECT_EQ(ErrorOf([&] { reply = RunRpcCall(request, "pdsgetmaxprotocol", logged_); }),
            "no error");
  EXPECT_GT(reply.size(), std::size_t{128} * 1024 * 1024);
  EXPECT_NE(reply.find("&quot;&quot;</a>"), std::string::npos);
}

// A parsed node costs about two hundred bytes: a 64 MiB body of empty elements would take
// gigabytes. The request document is limited to 100,000 nodes and attributes.
TEST_F(RpcCall, RequestsWithTooManyNodesAreRefused) {
  std::string request = "<ZBRPCREQ><ConstantParams/></ZBRPCREQ>";
  for (int i = 0; i < 100000; ++i) {
    request += "<a/>";
  }
  EXPECT_EQ(ErrorOf([&] { RunRpcCall(request, "pdsgetmaxprotocol", logged_); }),
            "Error: document too large");
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(RpcCall, ProcnameDoesNotRoute) {
  const std::string request = "<ZBRPCREQ procname=\"pdsanyoperation\"><ConstantParams/></ZBRPCREQ>";
  const std::string reply = RunRpcCall(request, "pdsgetmaxprotocol", logged_);
  EXPECT_NE(reply.find("procname=\"PDSGETMAXPROTOCOL\""), std::string::npos);
  EXPECT_NE(reply.find("-1408093098"), std::string::npos);
  EXPECT_EQ(ErrorOf([&] { RunRpcCall(request, "nosuch", logged_); }), "Unknown operation: nosuch");
}

}  // namespace
}  // namespace cardsrv::rpc
