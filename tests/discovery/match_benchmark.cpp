// SPDX-License-Identifier: GPL-2.0-or-later
// Cost of matching one Device Found event: a refused stranger, a mode-0 and a mode-2 match.
#include "discovery/match.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

namespace
{

// address(6) | type | rssi | flags(4) | data length(2) | data
constexpr std::array<uint8_t, 32> mode2_event = {
    0x01, 0x00, 0x01, 0x01, 0xAA, 0x00, 0x01, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x02, 0x01,
    0x06, 0x03, 0x03, 0x20, 0x18, 0x0A, 0xFF, 0xFF, 0xFF, 't',  'e',  's',  't',  'n',  'e',  't'};

// A typical stranger: flags, a heart-rate UUID list and a complete local name.
constexpr std::array<uint8_t, 32> refused_event = {
    0x42, 0x13, 0x24, 0x35, 0x46, 0x57, 0x01, 0x7F, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x02, 0x01,
    0x06, 0x03, 0x03, 0x0D, 0x18, 0x0A, 0x09, 'h',  'e',  'a',  'r',  't',  'b',  'e',  'a',  't'};

constexpr uint8_t ssid[] = {'t', 'e', 's', 't', 'n', 'e', 't'};

match_verdict match_event(std::span<const uint8_t> event, match_params &params)
{
    const std::optional<found_device> device = parse_device_found(event);
    return device ? match_advertising(device->data, params) : match_verdict::refused;
}

void run(benchmark::State &state, std::span<const uint8_t> event, int mode, match_verdict expected)
{
    match_params params;
    params.auth_mode = mode;
    params.company_id = 0xFFFF;
    params.ssid = ssid;
    if (match_event(event, params) != expected) {
        state.SkipWithError("unexpected verdict");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(event.data());
        match_verdict verdict = match_event(event, params);
        benchmark::DoNotOptimize(verdict);
    }
    state.SetItemsProcessed(state.iterations());
}

void refused_report(benchmark::State &state)
{
    run(state, refused_event, 2, match_verdict::refused);
}
void mode0_match(benchmark::State &state)
{
    run(state, mode2_event, 0, match_verdict::accepted);
}
void mode2_match(benchmark::State &state)
{
    run(state, mode2_event, 2, match_verdict::accepted);
}

BENCHMARK(refused_report);
BENCHMARK(mode0_match);
BENCHMARK(mode2_match);

} // namespace

BENCHMARK_MAIN();
