#include "cards/card_info.h"

#include <array>
#include <cstddef>

#include "cards/byte_io_internal.h"
#include "cards/packer.h"

namespace cardsrv::cards {
namespace {

using detail::AppendLE;
using detail::StoreLE;

constexpr std::string_view kAdditionalInfo = "additional info";
constexpr std::string_view kScreenMessage = "** Message for SCREEN **";
constexpr std::string_view kRichScreenMessage =
    "** Message for SCREEN ** Welcome back, valued guest. This test card carries a combo offer: "
    "choose one item from each group to receive your discount. Payments made with this card are "
    "cleared whenever the order changes. Enjoy your day!";
constexpr std::string_view kPrintMessage = "* Message for PRINT *";

// The XML payload of card 8002: 15 lines joined by CR LF.
constexpr std::string_view kRichPayload =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<ident_info>\r\n"
    "<item_content hint=\"Choose content\">\r\n"
    "<group name=\"group name\" printname=\"Group name 1\" order=\"1\" maxquant=\"2\">\r\n"
    "<item code=\"7\" kind=\"summ\" val=\"10\" order=\"3\" max=\"3\" default=\"1\"/>\r\n"
    "<item code=\"18\" kind=\"percent\" val=\"10\" order=\"2\" max=\"2\"/>\r\n"
    "<item kind=\"price\" val=\"10\" disccode=\"3\" max=\"1\" />\r\n"
    "</group>\r\n"
    "<group name=\"combo\" printname=\"combo\" maxquant=\"1\" order=\"2\">\r\n"
    "<item code=\"140\" kind=\"Percent\" max=\"1\" val=\"50.00\" order=\"1\" />\r\n"
    "<item code=\"141\" kind=\"Percent\" max=\"1\" val=\"50\" order=\"1\" />\r\n"
    "</group>\r\n"
    "</item_content>\r\n"
    "<__MODIFYORDER ClearMCRPayments=\"1\" DeleteInterfaceDiscount=\"1\" "
    "DeleteInterfacePayments=\"1\"/>\r\n"
    "</ident_info>";

static_assert(kRichScreenMessage.size() == 233);
static_assert(kRichPayload.size() == 687);

// A packed XML part of a transaction is unpacked only to be dropped; this bounds the memory a
// hostile part (up to 65535 packed bytes can spell hundreds of megabytes) can claim.
constexpr std::size_t kTransactionXmlLimit = 1 << 20;

// One length byte and the text, cut to 255 bytes.
void AppendText(std::string& out, std::string_view text) {
  text = text.substr(0, 255);
  out.push_back(static_cast<char>(text.size()));
  out.append(text);
}

// Offsets inside the fixed block that follows the name and the empty text (record offset
// 3 + N onwards).
constexpr std::size_t kFixedBlockSize = 58;
constexpr std::size_t kFixedFlags = 1;        // u16, 25
constexpr std::size_t kFixedRichMark = 3;     // u16, 4 for card 8002
constexpr std::size_t kFixedLimit1 = 5;       // i64
constexpr std::size_t kFixedLimit2 = 13;      // i64
constexpr std::size_t kFixedLimit3 = 21;      // i64
constexpr std::size_t kFixedCount = 40;       // i32, 4
constexpr std::size_t kFixedCardLow = 52;     // u32, low half of the card number
constexpr std::size_t kFixedInfoLength = 57;  // u8, length of "additional info"

// The block after "additional info": a 64-bit amount, 56 zero bytes, the screen text length.
constexpr std::size_t kAmountBlockSize = 65;

// The payload is fixed, so it is packed once, on first use.
const std::string& PackedRichPayload() {
  static const std::string packed = [] {
    std::string out;
    PackBlock(kRichPayload, out);  // the status is not examined: the payload is fixed
    return out;
  }();
  return packed;
}

}  // namespace

std::string BuildCardInfo(std::int64_t card_number) {
  const bool rich = card_number == kRichCardNumber;
  const auto low_half = static_cast<std::uint32_t>(static_cast<std::uint64_t>(card_number));
  if (static_cast<std::int32_t>(low_half) < 0) {
    throw RangeCheckError();
  }
  const std::string_view screen = rich ? kRichScreenMessage : kScreenMessage;

  std::string record;
  AppendText(record, "Test " + std::to_string(card_number));
  record.push_back('\0');
  AppendText(record, "");

  std::array<char, kFixedBlockSize> fixed{};
  StoreLE<std::uint16_t>(&fixed[kFixedFlags], 25);
  StoreLE<std::uint16_t>(&fixed[kFixedRichMark], rich ? 4 : 0);
  StoreLE<std::int64_t>(&fixed[kFixedLimit1], rich ? 150000 : 1500000);
  StoreLE<std::int64_t>(&fixed[kFixedLimit2], 150000);
  StoreLE<std::int64_t>(&fixed[kFixedLimit3], 1000000);
  StoreLE<std::int32_t>(&fixed[kFixedCount], 4);
  StoreLE<std::uint32_t>(&fixed[kFixedCardLow], low_half);
  fixed[kFixedInfoLength] = static_cast<char>(kAdditionalInfo.size());
  record.append(fixed.data(), fixed.size());
  record.append(kAdditionalInfo);

  std::array<char, kAmountBlockSize> amount{};
  StoreLE<std::int64_t>(amount.data(), rich ? 1000 : 0);
  amount.back() = static_cast<char>(screen.size());
  record.append(amount.data(), amount.size());
  record.append(screen);

  AppendText(record, kPrintMessage);
  AppendLE<std::uint16_t>(record, rich ? 4 : 0);
  if (!rich) {
    return record;
  }
  const std::string& packed = PackedRichPayload();
  if (packed.size() > 0xFFFF) {
    throw RangeCheckError();
  }
  AppendLE(record, static_cast<std::uint16_t>(packed.size()));
  record.append(packed);
  return record;
}

std::int32_t ReadTransactionRequest(std::string_view block) {
  detail::BlockReader reader(block, 1);
  const std::string_view head = reader.Read(4);
  const auto xml_length = detail::LoadLE<std::uint16_t>(head.data() + 2);
  if (xml_length > 0) {
    std::string xml;
    UnpackBlock(reader.Read(xml_length), xml, kTransactionXmlLimit);  // dropped, as is its status
  }
  const auto entries = reader.ReadLE<std::int32_t>();
  for (std::int32_t i = 0; i < entries; ++i) {
    const std::string_view body = reader.Read(37);
    const int sub_records = static_cast<unsigned char>(body.back()) / 10;
    for (int j = 0; j < sub_records; ++j) {
      reader.Read(8);
      reader.Read(2);
    }
    // The tail is absent only where the block ends.
    if (!reader.AtEnd()) {
      reader.Read(8);
      reader.Read(8);
    }
  }
  return entries;
}

}  // namespace cardsrv::cards
