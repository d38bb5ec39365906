/*
 * Answers the admin server's requests and passes each finished card-port call to both the counters
 * and the journal. Start builds the engine's server with a handler that calls Serve on this
 * object. Serve reads journal_ and metrics_ while Record may be adding to them from other threads.
 * Journal entries become JSON through EntryJson, which decodes the stored bodies only for a single
 * entry or a non-brief list. /metrics is answered with gauges read from the configured sources at
 * that moment.
 */
#include "console/console.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include "base/base64.h"
#include "base/number_text.h"
#include "base/utf8.h"
#include "console/page.h"
#include "decode/decode.h"

namespace cardsrv::console {
namespace {

using decode::Json;

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
constexpr std::string_view kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// "2026-12-13T07:10:00.123456Z".
std::string UtcText(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Flooring keeps the time of day non-negative even for times before the epoch, and it gives
  // exactly six subsecond digits.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  // The fields and separators fill exactly 27 characters: 10 for the date, 'T', 8 for the time,
  // '.', 6 digits and 'Z'.
  std::string text(27, '0');
  const auto put = [&text](std::size_t at, std::size_t width, long long value) {
    // Writes exactly `width` digits from the right and pads with zeros, so put(20, 6, 1234) fills
    // positions 20 to 25 with "001234".
    for (std::size_t i = at + width; i-- > at; value /= 10) {
      text[i] = static_cast<char>('0' + value % 10);
    }
  };
  put(0, 4, static_cast<int>(date.year()));
  text[4] = '-';
  put(5, 2, static_cast<unsigned>(date.month()));
  text[7] = '-';
  put(8, 2, static_cast<unsigned>(date.day()));
  text[10] = 'T';
  put(11, 2, clock.hours().count());
  text[13] = ':';
  put(14, 2, clock.minutes().count());
  text[16] = ':';
  put(17, 2, clock.seconds().count());
  text[19] = '.';
  put(20, 6, clock.subseconds().count());
  text[26] = 'Z';
  return text;
}

// The entry as the journal shows it; the bodies are taken apart here, when asked for. A brief
// entry leaves out the decoded request and reply (a live table needs neither, and taking a
// card record and its payload apart is most of the cost of an entry); the raw bodies come only
// with one entry.
Json EntryJson(const JournalEntry& entry, bool with_bodies, bool brief = false) {
  const CallRecord& call = entry.call;
  Json json = Json::object();
  json["seq"] = entry.seq;
  json["time"] = UtcText(call.arrived);
  json["peer"] = decode::BytesAsJsonText(call.peer);
  json["method"] = decode::BytesAsJsonText(call.method);
  json["path"] = decode::BytesAsJsonText(call.path);
  json["operation"] = decode::BytesAsJsonText(call.operation);
  json["status"] = call.status;
  json["duration_us"] = call.duration.count();
  json["request_size"] = call.request_body.size();
  json["reply_size"] = call.reply_body.size();

  // A brief entry is made without taking anything apart: the call's command and card number
  // were noted when it was recorded.
  Json request = nullptr;
  // Only a full entry decodes the request; otherwise request stays null, and the card fallback
  // below finds nothing.
  if (!brief && !call.operation.empty() && !call.request_body.empty()) {
    request = decode::RequestJson(call.request_body, call.operation);
  }
  json["command"] = nullptr;
  // An unknown code keeps its number but gets a null name, because CommandName returns an empty
  // view for it.
  if (call.command) {
    const std::string_view name = decode::CommandName(*call.command);
    json["command"] = {{"code", *call.command},
                       {"name", name.empty() ? Json(nullptr) : Json(std::string(name))}};
  }
  json["card"] = call.card ? Json(*call.card) : Json(nullptr);
  // When the record noted no card, the card number is taken from the decoded request's command
  // fields, which exist only in a full entry.
  if (!call.card && request.contains("command") && request["command"].is_object() &&
      request["command"]["fields"].contains("card_number")) {
    json["card"] = request["command"]["fields"]["card_number"];
  }
  json["error"] = call.error ? Json(decode::BytesAsJsonText(*call.error)) : Json(nullptr);
  if (brief) {
    return json;
  }
  json["request"] = std::move(request);
  // The reply is decoded only for a 200 with a routed operation and a body; the recorded command
  // tells the decoder how to read the block.
  json["reply"] = call.status == 200 && !call.operation.empty() && !call.reply_body.empty()
                      ? decode::ReplyJson(call.reply_body, call.operation, call.command)
                      : Json(nullptr);
  if (with_bodies) {
    const auto body = [&json](const char* name, const std::string& bytes) {
      // The text form is given only when the body is well-formed UTF-8, while the base64 form is
      // always given, so a binary body can still be read.
      json[std::string(name)] = utf8::IsWellFormed(bytes) ? Json(bytes) : Json(nullptr);
      json[std::string(name) + "_base64"] = Base64Encode(bytes);
    };
    body("request_body", call.request_body);
    body("reply_body", call.reply_body);
  }
  return json;
}

// A decimal number of the query, or nothing when it is not one.
std::optional<std::uint64_t> Decimal(std::string_view text) {
  return number_text::ParseDigits<std::uint64_t>(text, 10);
}

// Every reply passes through here, which is why each one carries the no-store cache header.
void Answer(http::THttpResponseInfo& reply, int status, std::string_view type, std::string body) {
  reply.SetStatus(status);
  reply.ApplyContentType(type);
  reply.CacheControl = "no-store";
  reply.ReplyStream = std::move(body);
}

void NotFound(http::THttpResponseInfo& reply) {
  Answer(reply, 404, "text/plain; charset=utf-8", "Not found\n");
}

}  // namespace

// The ring size is clamped to 1 through kMaxJournalSize, so a configured 0 keeps one entry and
// 200000 keeps 100000.
Console::Console(const ConsoleSettings& settings, ConsoleSources sources)
    : address_(settings.address),
      port_(settings.port),
      sources_(std::move(sources)),
      journal_(std::clamp<std::size_t>(settings.journal_size, 1, kMaxJournalSize)) {}

Console::~Console() {
  // The server's handler captures this, so the server is ended before the other members go.
  Stop();
}

void Console::Start() {
  // Each Start makes a new server; the previous one, if any, is destroyed when the pointer is
  // replaced.
  server_ = std::make_unique<http::THttpServer>();
  server_->SetOnCommandGet([this](http::THttpRequestInfo& request, http::THttpResponseInfo& reply) {
    Serve(request, reply);
  });
  server_->SetDefaultPort(port_);
  // A few spare threads are plenty for a page that polls.
  server_->Settings().SpareThreads = 2;
  server_->Settings().ParkedThreadLimit = 8;
  server_->Settings().KeepAlive = true;
  // An address containing a colon is bound as IPv6, and Url applies the same test to add brackets.
  const bool ipv6 = address_.find(':') != std::string::npos;
  server_->SetBindings({http::THttpBinding{ipv6, address_, port_}});
  try {
    server_->SetActive(true);
  } catch (...) {
    // Dropping the unbound server makes BoundPort report 0 again before the error is passed on.
    server_.reset();
    throw;
  }
}

void Console::Stop() {
  server_.reset();
}

std::uint16_t Console::BoundPort() const {
  return server_ ? server_->BoundPort() : 0;
}

std::string Console::Url() const {
  const bool ipv6 = address_.find(':') != std::string::npos;
  return "http://" + (ipv6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(BoundPort()) +
         "/";
}

void Console::Record(CallRecord call) {
  // The call is counted first because the journal then takes it by move.
  metrics_.Count(call.operation, call.command, call.status, call.duration);
  journal_.Record(std::move(call));
}

void Console::Serve(const http::THttpRequestInfo& request, http::THttpResponseInfo& reply) const {
  // Any method other than GET or HEAD gets 404 rather than a method error.
  if (request.CommandKind != http::THttpCommand::kGet &&
      request.CommandKind != http::THttpCommand::kHead) {
    NotFound(reply);
    return;
  }
  const std::string_view path = request.DocumentPath;
  if (path == "/") {
    Answer(reply, 200, kHtmlType, std::string(ConsolePageHtml()));
    return;
  }
  if (path == "/metrics") {
    Gauges gauges;
    // A missing source leaves its gauges at 0.
    if (sources_.card_port) {
      const http::THttpServerStatistics card_port = sources_.card_port();
      gauges.open_connections = card_port.OpenConnections;
      gauges.live_threads = card_port.LiveThreads;
      gauges.parked_threads = card_port.ParkedThreads;
    }
    if (sources_.log_lines_dropped) {
      gauges.log_lines_dropped = sources_.log_lines_dropped();
    }
    gauges.journal_entries = journal_.Size();
    Answer(reply, 200, kMetricsType, metrics_.Text(gauges));
    return;
  }
  if (path == "/journal") {
    std::uint64_t after = 0;
    std::uint64_t limit = kDefaultJournalLimit;
    std::uint64_t brief = 0;
    std::string_view query = request.QueryText;
    // Splits the query on '&' and skips unknown names. A repeated name keeps its last value, and
    // any nonzero brief asks for brief entries. A known name without '=' or with a non-decimal
    // value ends with 400, e.g. "after=5&limit=x" answers "limit must be a decimal number".
    while (!query.empty()) {
      const std::size_t amp = query.find('&');
      const std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      const std::size_t equals = pair.find('=');
      const std::string_view name = pair.substr(0, equals);
      if (name != "after" && name != "limit" && name != "brief") {
        continue;
      }
      const std::optional<std::uint64_t> value =
          equals == std::string_view::npos ? std::nullopt : Decimal(pair.substr(equals + 1));
      if (!value) {
        Answer(reply, 400, "text/plain; charset=utf-8",
               std::string(name) + " must be a decimal number\n");
        return;
      }
      (name == "after" ? after : name == "limit" ? limit : brief) = *value;
    }
    Json calls = Json::array();
    // The limit is capped before narrowing to size_t, so limit=5000 returns at most 1000 entries.
    for (const auto& entry : journal_.After(
             after, static_cast<std::size_t>(std::min<std::uint64_t>(limit, kMaxJournalLimit)))) {
      calls.push_back(EntryJson(*entry, false, brief != 0));
    }
    const Json json = {
        {"calls", std::move(calls)}, {"last", journal_.Last()}, {"capacity", journal_.Capacity()}};
    Answer(reply, 200, kJsonType, decode::DumpJson(json));
    return;
  }
  constexpr std::string_view kEntryPrefix = "/journal/";
  if (path.starts_with(kEntryPrefix)) {
    // A suffix that is not a decimal number, or a number no longer in the ring, falls through to
    // 404.
    const std::optional<std::uint64_t> seq = Decimal(path.substr(kEntryPrefix.size()));
    const auto entry = seq ? journal_.Find(*seq) : nullptr;
    if (entry) {
      Answer(reply, 200, kJsonType, decode::DumpJson(EntryJson(*entry, true)));
      return;
    }
  }
  NotFound(reply);
}

}  // namespace cardsrv::console
