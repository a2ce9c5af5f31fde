// SPDX-License-Identifier: GPL-2.0-or-later
// Device Found parsing and advertisement matching on arbitrary event bytes: the walk must stay
// inside the bytes received whatever the length fields say, and a parsed event must name an LE
// node by a well-formed address text with data inside the event.
#include "discovery/match.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    // Byte 0: mode (2 bits), ssid length (0..16); byte 1: unused.
    const int mode = data[0] & 3;
    const std::size_t ssid_length = std::min<std::size_t>((data[0] >> 2) % 17, size - 2);
    // The name and the event live in buffers of their own so that ASan sees any overrun. A
    // Device Found event carries at most 65535 data bytes; more than a few hundred add nothing.
    std::vector<uint8_t> ssid(data + 2, data + 2 + ssid_length);
    const std::size_t event_size = std::min<std::size_t>(size - 2 - ssid_length, 1024);
    std::vector<uint8_t> event(data + 2 + ssid_length, data + 2 + ssid_length + event_size);

    match_params params;
    params.auth_mode = mode;
    params.company_id = node_company_id;
    params.ssid = ssid;
    const std::optional<found_device> device = parse_device_found(event);
    if (!device) {
        // Only a short header or a device that is not an LE one names no node.
        if (event.size() >= 14 && (event[6] == 1 || event[6] == 2))
            std::abort();
        return 0;
    }
    if (!is_address_text(device->node.address.view()) || device->data.data() < event.data() + 14 ||
        device->data.data() + device->data.size() > event.data() + event.size())
        std::abort();
    match_refusal why = match_refusal::none;
    const match_verdict verdict = match_advertising(device->data, params, &why);
    // A verdict and its reason agree, and mode 0 never asks for a network name.
    if ((verdict == match_verdict::accepted) != (why == match_refusal::none))
        std::abort();
    if (mode == 0 && why != match_refusal::none && why != match_refusal::no_ipsp)
        std::abort();
    return 0;
}
