/*
 * Moves and returns leases and admits parses in each lane by ticket order; a lease's budget
 * pointer is what lets it give its bytes back, once, to the lane it drew on.
 */
#include "daemon/parse_budget.h"

#include <utility>

namespace qel {

ParseBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)),
      small_(other.small_),
      bytes_(other.bytes_),
      waited_(other.waited_) {}

ParseBudget::Lease& ParseBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    reset();
    // Taking the pointer leaves the source empty, so its reset or destructor gives nothing back.
    budget_ = std::exchange(other.budget_, nullptr);
    small_ = other.small_;
    bytes_ = other.bytes_;
    waited_ = other.waited_;
  }
  return *this;
}

void ParseBudget::Lease::reset() {
  if (!budget_) return;
  (small_ ? budget_->small_ : budget_->large_).give(bytes_);
  // Cleared so a later reset or the destructor gives nothing a second time.
  budget_ = nullptr;
}

ParseBudget::Lease ParseBudget::acquire(std::size_t bytes) {
  // A body of exactly kSmallFrame bytes still draws on the small lane.
  const bool small = bytes <= kSmallFrame;
  const bool waited = (small ? small_ : large_).take(bytes);
  return Lease(this, small, bytes, waited);
}

bool ParseBudget::Lane::take(std::size_t bytes) {
  std::unique_lock lock(mu_);
  const std::uint64_t ticket = next_ticket_++;
  // Only the head ticket may enter; an empty lane admits it whatever its size, so a body of three
  // lane capacities runs alone.
  const auto admissible = [&] { return ticket == admitting_ && (used_ == 0 || used_ + bytes <= capacity_); };
  // Decided before blocking: a caller at the head with room reports false.
  const bool waited = !admissible();
  changed_.wait(lock, admissible);
  used_ += bytes;
  ++admitting_;
  // The next ticket may fit as well.
  changed_.notify_all();
  return waited;
}

void ParseBudget::Lane::give(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    used_ -= bytes;
  }
  changed_.notify_all();
}

std::size_t ParseBudget::Lane::waiting() const {
  std::lock_guard lock(mu_);
  // Tickets handed out but not yet admitted, that is, callers still blocked in take.
  return std::size_t(next_ticket_ - admitting_);
}

}  // namespace qel
