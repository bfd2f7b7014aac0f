#pragma once
// The one way to the embedding server. The server embeds one batch at a time, so the daemon sends
// it one batch at a time, in turns: a request's query first, then other requests' work, then the
// background's; but a kind of caller that has lately had less than its share of the server's time
// goes first, so none starves another. Each batch's time at the server corrects the speed that
// sizes and admits the batches after it. A caller with a time limit leaves when the time is up,
// whether its batch was sent or not: a batch at the server goes on without it and keeps the lane
// until the server answers, as the server itself is busy until then. Nothing is sent for a caller
// whose time is up, nor for one a recent figure says could not be answered in time.
#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/budget.hpp"
#include "engine/embedder.hpp"
#include "engine/flight.hpp"
#include "engine/server_speed.hpp"
#include "models/model_runtime.hpp"

namespace talvoreen::daemon {

// Who waits for the lane, first served first (unless owed its share): a prompt's query, then the
// facts of a write a client waits for (remember), then other requests' work, then the background.
enum class EmbedPriority : int { query = 0, write = 1, request = 2, background = 3 };

// What a turn's time limit bounds.
enum class Deadline {
  // The wait for the turn and for the answer. A turn that at the measured speed could not be done
  // in time is refused at once (on an idle lane only when the figure is recent: an old one lets
  // the turn through, to measure the server anew); once the time is up the caller leaves, and a
  // batch it sent goes on without it.
  answer,
  // Only the wait for the turn: once its batch is sent, the caller waits for the answer, however
  // long the server takes.
  turn,
};

// What a caller asks of the lane.
struct EmbedAsk {
  EmbedPriority priority = EmbedPriority::request;
  double seconds = std::numeric_limits<double>::infinity();  // the time limit; infinity: none
  Deadline deadline = Deadline::answer;
  double units = 1.0;  // what the batch is expected to cost (embed_units of its texts)
  // Sent even when the time is already up, should the lane be idle: a call's first batch, so that
  // every call makes progress (its answer then goes to the late handler).
  bool first_of_call = false;
};

// What a text costs the server, in units: one for a text of up to kUnitTokens estimated tokens (a
// query or a short memory), proportionally more for a longer one, since the server's time follows
// the tokens it reads.
inline constexpr double kUnitTokens = 32.0;
double embed_units(std::string_view text);
// The units of a batch: those of its texts together.
double embed_units(const std::vector<std::string>& texts);
// How many of the leading items of `units` fit in `budget` units together, at most `cap`.
size_t leading_within(std::span<const double> units, double budget, size_t cap);

class EmbedLane {
 public:
  // `clock`: the engine clock, in seconds, for time limits, batch times and shares.
  explicit EmbedLane(std::function<double()> clock);
  // Waits for the batches whose callers left.
  ~EmbedLane();
  EmbedLane(const EmbedLane&) = delete;
  EmbedLane& operator=(const EmbedLane&) = delete;

  struct Turn {
    enum class Kind {
      sent,     // the texts went to the server and its answer came in time: `outcome` tells it
      nothing,  // the turn came and there was nothing to send
      no_turn,  // it did not come in time, or could not have: nothing was sent
      left,     // the texts went to the server, and the caller's time was up before its answer
    };
    Kind kind = Kind::no_turn;
    size_t texts = 0;  // sent
    model_runtime::EmbedOutcome outcome;
    double seconds = 0.0;  // the batch's time at the server
    std::string why;  // no_turn: what kept it off the server, in words ("" for no time left)
  };
  // What becomes of the answer to a batch whose caller left: called once, on the thread that
  // sent it, once the server has answered or failed.
  using Late = std::function<void(const model_runtime::EmbedOutcome&)>;

  // Waits for a turn: no batch at the server and this one next. Then `make` chooses the texts
  // (so that whatever they stand for is taken only while it is sent; a `make` that embeds goes
  // straight to the server), and they go to `embedder`, timed. With Deadline::answer and a
  // finite time the batch is sent by a thread of its own, so that the caller can leave on time;
  // the answer then goes to `late`.
  Turn take(const EmbedAsk& ask, const std::function<std::vector<std::string>()>& make,
            const Embedder& embedder, Late late = {});

  // The texts go through the lane in turns of about `turn_seconds` each at the measured speed,
  // all or nothing, however long they wait; a call made by a thread that sends a batch of this
  // lane goes straight to the server.
  model_runtime::EmbedOutcome embed(EmbedPriority priority, const std::vector<std::string>& texts,
                                    const Embedder& embedder, double turn_seconds);

  // Whether this thread sends a batch of this lane now.
  bool sending_here() const;

  // Seconds a unit takes at the server: NaN until a batch was answered. The estimate follows
  // every answered batch, the older figure weighing less the longer ago it was measured; an answer
  // that came after its caller left, or far slower than the figure, is held back until the next
  // answer tells whether the server is slow or only stopped for a while (SpeedFigure). For a
  // while after a batch ran out of time it is at least that batch's time a unit, so that calls
  // with a time limit keep off a server that may be stuck; an answer ends that while.
  double seconds_per_unit() const;
  // A server of known speed (tests, and benchmarks that start warm).
  void set_seconds_per_unit(double seconds);
  // Another server took the place of the one measured (a restart): nothing is known of its speed.
  void new_server();
  static constexpr double kSlowFor = 30.0;
  // How long a figure counts as recent: enough to keep a turn it says cannot be done in time off
  // an idle lane. Past it, one turn goes through and measures the server.
  static constexpr double kFreshFor = 10.0;
  // While a recent figure keeps turns off an idle lane, one goes all the same this often (counted
  // from the figure, or the last such turn), so that a server answering at its usual speed again
  // is known so within about this time.
  static constexpr double kProbeEvery = 1.0;
  // The units a batch of `seconds` holds at the measured speed; `unknown` while the speed is not
  // measured. Any non-finite input gives a number that is not negative.
  double units_within(double seconds, double unknown) const;
  // The most texts a batch takes: kMostTexts, halved after a batch that ran out of time, doubled
  // back by batches answered at the cap.
  size_t batch_cap() const;
  // Turns waiting now.
  size_t waiting() const;
  // Waits until every batch whose caller left is done.
  void settle();

  static constexpr size_t kMostTexts = 128;
  // The least share of the server's time each kind of caller gets when it waits (the rest goes
  // by priority), over a window whose weight halves every kShareHalfLife seconds.
  static constexpr std::array<double, 4> kLeastShare{0.0, 0.3, 0.3, 0.1};
  static constexpr double kShareHalfLife = 5.0;

 private:
  using Key = std::pair<int, uint64_t>;  // (priority, arrival)

  // Under mu_ each.
  bool owed(int kind) const;
  std::optional<Key> next_key() const;
  double in_flight_seconds(double now) const;
  double ahead_seconds(const Key& key, double now) const;
  double per_unit_at(double now) const;
  bool figure_recent(double now) const;
  // Why a turn of `units` with `left` seconds cannot be served in time; none when it can be (or
  // when it goes to measure the server, see kProbeEvery).
  std::optional<std::string> refusal(const Key& key, double units, double left, double now);
  // What holds the server now, in words.
  std::string holding(double now) const;

  Turn send(const Budget& budget, int kind, std::vector<std::string> texts, const Embedder& embedder,
            Late late);
  // `outlasted`: the batch's caller had left before its answer came.
  void learn(int kind, size_t texts, double units, double took, const model_runtime::EmbedOutcome& outcome,
             bool outlasted);
  void end_turn();

  const std::function<double()> clock_;
  mutable std::mutex mu_;  // guards the fields below
  std::condition_variable changed_;
  std::map<Key, double> waiting_;  // waiting turns -> the units each expects to send
  uint64_t arrivals_ = 0;
  bool busy_ = false;            // a turn is taken
  double sending_since_ = 0.0;   // engine clock, while a batch is at the server
  double sending_units_ = 0.0;   // 0 when none is
  size_t sending_texts_ = 0;
  SpeedFigure speed_;             // a unit's, of answered batches
  double probed_at_ = -1e300;     // the last turn sent against a recent figure (engine clock)
  double slow_floor_ = 0.0;      // a timed-out batch's time a unit ...
  double slow_until_ = -1e300;   // ... standing until then (engine clock)
  size_t cap_ = kMostTexts;
  std::array<double, 4> used_{};  // server seconds of each kind, weighed as of used_at_
  double used_at_ = 0.0;
  Flights flights_;  // last: it ends, its batches done, before the fields its batches use
};

}  // namespace talvoreen::daemon
