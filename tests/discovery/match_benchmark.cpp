// Cost of matching one advertising report: a refused report, a mode-0 and a mode-2 match.
#include "discovery/match.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>

namespace
{

// 04 3E len | 02 01 | 00 00 addr(6) | len data | rssi
constexpr std::array<uint8_t, 33> mode2_event = {
    0x04, 0x3E, 0x1E, 0x02, 0x01, 0x00, 0x00, 0x01, 0x00, 0x01, 0x01,
    0xAA, 0x00, 0x12, 0x02, 0x01, 0x06, 0x03, 0x03, 0x20, 0x18, 0x0A,
    0xFF, 0xFF, 0xFF, 't',  'e',  's',  't',  'n',  'e',  't',  0x7F};

// A typical stranger: flags, a heart-rate UUID list and a complete local name.
constexpr std::array<uint8_t, 33> refused_event = {
    0x04, 0x3E, 0x1E, 0x02, 0x01, 0x00, 0x00, 0x42, 0x13, 0x24, 0x35,
    0x46, 0x57, 0x12, 0x02, 0x01, 0x06, 0x03, 0x03, 0x0D, 0x18, 0x0A,
    0x09, 'h',  'e',  'a',  'r',  't',  'b',  'e',  'a',  't',  0x7F};

constexpr uint8_t ssid[] = {'t', 'e', 's', 't', 'n', 'e', 't'};

void run(benchmark::State &state, std::span<const uint8_t> event, int mode, match_verdict expected)
{
    match_params params;
    params.auth_mode = mode;
    params.company_id = 0xFFFF;
    params.ssid = ssid;
    if (match_report(event, params).verdict != expected) {
        state.SkipWithError("unexpected verdict");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(event.data());
        match_result result = match_report(event, params);
        benchmark::DoNotOptimize(result);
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
