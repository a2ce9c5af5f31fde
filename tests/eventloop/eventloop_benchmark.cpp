// SPDX-License-Identifier: GPL-2.0-or-later
// Figures for the event loop's hot paths: queue operations stay constant per element, a
// dispatch round (wait plus callback) allocates nothing, hex dumps of typical packet sizes.
#include "eventloop/io.h"
#include "eventloop/mainloop.h"
#include "eventloop/queue.h"
#include "eventloop/util.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace
{

// Each iteration pushes n pointers and then pops n, so the queue is empty again before the next
// one and its length never exceeds n.
void BM_QueuePushPop(benchmark::State &state)
{
    const auto n = state.range(0);
    struct queue *queue = queue_new();
    int value = 0;
    for (auto _ : state) {
        for (int64_t i = 0; i < n; ++i)
            queue_push_tail(queue, &value);
        for (int64_t i = 0; i < n; ++i)
            benchmark::DoNotOptimize(queue_pop_head(queue));
    }
    // The elements all point at the local value, so there is nothing to free and no destroy
    // function is given.
    queue_destroy(queue, nullptr);
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}
// Runs n = 8, 64, 512 and 4096 and fits the time per iteration to a line in n; constant cost per
// element shows as a good linear fit.
BENCHMARK(BM_QueuePushPop)->RangeMultiplier(8)->Range(8, 4096)->Complexity(benchmark::oN);

void BM_QueueForeach(benchmark::State &state)
{
    const auto n = state.range(0);
    struct queue *queue = queue_new();
    int value = 0;
    // Filled once, outside the timed loop, so that only the walk is measured.
    for (int64_t i = 0; i < n; ++i)
        queue_push_tail(queue, &value);
    int64_t visited = 0;
    for (auto _ : state)
        queue_foreach(
            queue, [](void *, void *user) { ++*static_cast<int64_t *>(user); }, &visited);
    benchmark::DoNotOptimize(visited);
    queue_destroy(queue, nullptr);
    state.SetItemsProcessed(state.iterations() * n);
    state.SetComplexityN(n);
}
BENCHMARK(BM_QueueForeach)->RangeMultiplier(8)->Range(8, 4096)->Complexity(benchmark::oN);

void BM_Hexdump(benchmark::State &state)
{
    std::vector<unsigned char> packet(static_cast<size_t>(state.range(0)), 0x5a);
    size_t lines = 0;
    // The callback only counts the lines, which keeps output cost out of the figure.
    for (auto _ : state)
        util_hexdump(
            '>', packet.data(), packet.size(),
            [](const char *, void *user) { ++*static_cast<size_t *>(user); }, &lines);
    benchmark::DoNotOptimize(lines);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Hexdump)->Arg(6)->Arg(64)->Arg(262);

// Dispatch rounds of an I/O watch on a descriptor that stays readable.
void BM_IoDispatchRound(benchmark::State &state)
{
    constexpr int rounds = 1000;
    int fds[2];
    // The order matters: fds is set only once pipe2 succeeds. The handler never reads the byte, so
    // the read end stays readable.
    if (pipe2(fds, O_CLOEXEC) != 0 || write(fds[1], "x", 1) != 1) {
        state.SkipWithError("pipe");
        return;
    }
    for (auto _ : state) {
        mainloop_init();
        struct io *io = io_new(fds[0]);
        // Must restart at 0 for each run: the handler quits only when the count equals 1000
        // exactly.
        int count = 0;
        io_set_read_handler(
            io,
            [](struct io *, void *user) {
                if (++*static_cast<int *>(user) == rounds)
                    mainloop_quit();
                return true;
            },
            &count, nullptr);
        mainloop_run();
        io_destroy(io);
    }
    // One item is one dispatch round; the loop's set-up and teardown are timed too, spread over
    // 1000 rounds.
    state.SetItemsProcessed(state.iterations() * rounds);
    close(fds[0]);
    close(fds[1]);
}
BENCHMARK(BM_IoDispatchRound);

} // namespace

BENCHMARK_MAIN();
