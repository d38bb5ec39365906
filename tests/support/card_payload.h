// The XML payload that card 8002 carries packed, written out independently of the server's
// own copy: 15 lines joined by CR LF, 687 bytes.
#pragma once

#include <string_view>

namespace cardsrv::testing {

inline constexpr std::string_view kCard8002Payload =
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

static_assert(kCard8002Payload.size() == 687);

}  // namespace cardsrv::testing
