/*
 * Takes and releases the claim word with atomic exchanges. A shared claim adds one to the reader
 * count and an exclusive one swaps free (0) for all ones; either sets the RuntimeError when
 * refused. The guard releases only a claim it was granted.
 */
#include "claim.hpp"

#include <Python.h>

#include "messages.hpp"

namespace quarnel::py {
namespace {

constexpr std::uintptr_t kExclusive = ~std::uintptr_t{0};

bool take_shared(ClaimWord& word) {
  std::uintptr_t seen = word.load(std::memory_order_acquire);
  // The count stops one short of the exclusive mark, so it can never be mistaken for it.
  while (seen < kExclusive - 1) {
    // On failure the weak exchange reloads seen, so the loop retries while readers change the
    // count and stops once the word is exclusive or full.
    if (word.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      return true;
    }
  }
  PyErr_SetString(PyExc_RuntimeError, msg::kSharedRefused);
  return false;
}

bool take_exclusive(ClaimWord& word) {
  std::uintptr_t expected = 0;
  // This succeeds only from free: any reader or writer refuses it at once.
  if (word.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire, std::memory_order_relaxed)) {
    return true;
  }
  PyErr_SetString(PyExc_RuntimeError, msg::kExclusiveRefused);
  return false;
}

}  // namespace

ClaimGuard::ClaimGuard(ClaimWord& word, Claim kind)
    : word_(word), kind_(kind), held_(kind == Claim::shared ? take_shared(word) : take_exclusive(word)) {}

ClaimGuard::~ClaimGuard() {
  if (!held_) return;
  if (kind_ == Claim::shared) {
    word_.fetch_sub(1, std::memory_order_release);
  } else {
    // The exclusive holder is alone on the word, so storing 0 frees it.
    word_.store(0, std::memory_order_release);
  }
}

}  // namespace quarnel::py
