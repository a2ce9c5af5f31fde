// Advertising report matching on arbitrary event bytes: the walk must stay inside the bytes
// received whatever the length fields say, and an accepted report must carry an address text.
#include "discovery/match.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

struct fuzz_refresh {
    uint8_t pattern; // one bit per call: 1 fails the query
    unsigned calls;
};

bool refresh(match_params &, void *user_data)
{
    auto *state = static_cast<fuzz_refresh *>(user_data);
    return !((state->pattern >> (state->calls++ & 7)) & 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    if (size < 2)
        return 0;
    // Byte 0: mode (2 bits), ssid length (0..16); byte 1: refresh failure pattern.
    const int mode = data[0] & 3;
    const std::size_t ssid_length = std::min<std::size_t>((data[0] >> 2) % 17, size - 2);
    // The name and the event live in buffers of their own so that ASan sees any overrun.
    std::vector<uint8_t> ssid(data + 2, data + 2 + ssid_length);
    const std::size_t event_size = std::min(size - 2 - ssid_length, hci_event_buffer_size);
    std::vector<uint8_t> event(data + 2 + ssid_length, data + 2 + ssid_length + event_size);

    fuzz_refresh state{data[1], 0};
    match_params params;
    params.auth_mode = mode;
    params.company_id = node_company_id;
    params.ssid = ssid;
    params.refresh = refresh;
    params.user_data = &state;
    const match_result result = match_report(event, params);

    if (result.verdict == match_verdict::accepted &&
        (!is_address_text(result.address.view()) || event.size() < 14 || event[3] != 0x02))
        std::abort();
    if (result.verdict == match_verdict::dropped && mode != 1)
        std::abort();
    if (mode != 1 && state.calls != 0)
        std::abort();
    return 0;
}
