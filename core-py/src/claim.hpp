// The claim word of a Registry object: any number of readers or one writer, taken without ever
// waiting. A refused claim raises the RuntimeError the host sees; a guard releases a granted claim on
// every way out of a method.
#pragma once

#include <atomic>
#include <cstdint>

namespace quarnel::py {

enum class Claim { shared, exclusive };

// 0: free; all ones: the exclusive claim is held; anything else: the number of shared claims.
using ClaimWord = std::atomic<std::uintptr_t>;

class ClaimGuard {
 public:
  // Tries once (a shared claim retries only while other readers change the count); on refusal a
  // RuntimeError is set and the guard is false.
  ClaimGuard(ClaimWord& word, Claim kind);
  ~ClaimGuard();
  ClaimGuard(const ClaimGuard&) = delete;
  ClaimGuard& operator=(const ClaimGuard&) = delete;

  explicit operator bool() const { return held_; }

 private:
  ClaimWord& word_;
  Claim kind_;
  bool held_;
};

}  // namespace quarnel::py
