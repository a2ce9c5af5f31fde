// SPDX-License-Identifier: GPL-2.0-or-later
// The reference count of a record shared between its owner and a running dispatch or iteration:
// 1 when the record is made, changed only by atomic increments and decrements with full
// barriers, and the release that brings it to 0 is the one that destroys the record.
#pragma once

#include <atomic>
#include <cstdint>

class ref_counter
{
  public:
    ref_counter() = default;
    ref_counter(const ref_counter &) = delete;
    ref_counter &operator=(const ref_counter &) = delete;

    void ref() { count_.fetch_add(1, std::memory_order_seq_cst); }
    // True for the release that reaches 0: its caller destroys the record.
    [[nodiscard]] bool unref() { return count_.fetch_sub(1, std::memory_order_seq_cst) == 1; }
    // The number of references now held (an iteration asks whether others still hold one).
    int32_t count() const { return count_.load(std::memory_order_seq_cst); }

  private:
    std::atomic<int32_t> count_{1};
};
