#pragma once
// What a call to a model server is expected to take, from the calls it answered.
#include <algorithm>
#include <cmath>
#include <limits>

namespace talvoreen::daemon {

// Seconds an item of work (a unit of text, a pair) takes at the server: NaN until a call is
// measured. Every answered call moves it, up as well as down; the older figure weighs half
// against the new one, and less the longer ago it was measured. An answer far slower than the
// figure, or the first one when it came after its caller had left, may tell of a server that
// stopped for a while (a stopped process, a machine asleep) rather than of one that is slow: it is
// held back, the figure stands, and the next answer settles what the server's speed is now,
// unless that one is far slower still (a stop right after a late answer), which waits for the
// next in turn, up to kHoldMost answers in a row. An answer far faster than the figure is taken as
// it is.
class SpeedFigure {
 public:
  static constexpr double kMemory = 60.0;  // seconds after which a figure counts for little
  static constexpr double kJump = 4.0;     // a change of this factor is no drift
  static constexpr int kHoldMost = 3;      // answers that may wait for one that tells, in a row

  double value() const { return each_; }
  // When it was last measured (or set); meaningful once value() is a number.
  double measured_at() const { return measured_at_; }
  // An answer is held back: the next one settles the figure.
  bool unsettled() const { return !std::isnan(held_); }
  void set(double each, double now) {
    each_ = each;
    measured_at_ = now;
    held_ = std::numeric_limits<double>::quiet_NaN();
  }
  // A new server: nothing is known of it.
  void forget() {
    each_ = held_ = std::numeric_limits<double>::quiet_NaN();
    measured_at_ = 0.0;
  }
  // `outlasted`: the caller of the call measured had left before its answer came.
  void learn(double each, double now, bool outlasted = false) {
    if (far_faster(each)) return set(each, now);
    if (unsettled()) {
      // The next answer settles one held back, unless it is far slower than that one still: the
      // answer of a batch a stop met, right after a late one. Then the held one waits, for a
      // while, for an answer that tells.
      if (each > kJump * held_ && ++holds_ < kHoldMost) return;
      return set(each, now);
    }
    if (may_tell_of_a_stop(each, outlasted)) {
      held_ = each;
      holds_ = 1;
      return;
    }
    set(blended(each, now), now);
  }

 private:
  // The rules of learn, in its order. An answer held back is settled by the next one, whatever it
  // is; one far faster than the figure is taken as it is.
  bool far_faster(double each) const { return each_ > kJump * each; }
  // The first answer known, when its caller had left before it came, or one far slower than the
  // figure: held back.
  bool may_tell_of_a_stop(double each, bool outlasted) const {
    return (std::isnan(each_) && outlasted) || (each_ > 0.0 && each > kJump * each_);
  }
  // Else the figure moves to the answer: the older figure weighs half, less the longer ago it was
  // measured; the first answer is taken as it is.
  double blended(double each, double now) const {
    if (std::isnan(each_)) return each;
    const double keep = 0.5 * std::exp(-std::max(0.0, now - measured_at_) / kMemory);
    return keep * each_ + (1.0 - keep) * each;
  }

  double each_ = std::numeric_limits<double>::quiet_NaN();
  double measured_at_ = 0.0;
  double held_ = std::numeric_limits<double>::quiet_NaN();  // an answer not taken yet
  int holds_ = 0;  // answers held back in a row, while one is
};

// What `items` of work cost at `each` seconds an item: nothing at a speed not known (NaN) or of
// no time.
inline double cost_at(double each, double items) { return each > 0.0 ? each * std::max(items, 0.0) : 0.0; }

// What a call sent at `since`, expected to take `expected` seconds in all (NaN: not known), may
// still take at `now`: past its expected time, as long again as it has taken, so that a server
// that stopped answering keeps every caller with a time limit off it.
inline double still_to_take(double since, double expected, double now) {
  const double rest = std::isnan(expected) ? 0.0 : since + expected - now;
  return std::max({0.0, rest, now - since});
}

}  // namespace talvoreen::daemon
