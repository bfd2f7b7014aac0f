// The attempt tree: runs of closely spaced edits of one file, each with its fate.
#include <algorithm>
#include <map>

#include "common/text.hpp"
#include "journal/event_digests.hpp"
#include "journal/event_digests_util.hpp"

namespace talvoreen::event_journal {

namespace {

// The gap is measured from the previous edit, not from the start of the branch, and is inclusive:
// edits of one file at steps 10 and 16 share a branch, but 10 and 17 do not.
constexpr int64_t kBranchGap = 6;
constexpr int64_t kFlipsRead = 50;
constexpr size_t kBranchesShown = 14;

struct Edit {
  int64_t step;
  std::string path;
  std::string change;  // the edit's new text, "" when none
};

struct FlipPoint {
  int64_t step;
  bool passed;
};

std::vector<Edit> edits_in_step_order(const std::string& mem_dir) {
  const EventList events =
      query(mem_dir, {.limit = digest_util::kWholeJournal, .drop_scaffold = false}).events;
  // Events without an integer step are dropped before sorting, which is why the step can be
  // dereferenced without a check in the loop below.
  EventList stepped;
  for (const EventPtr& e : events) {
    if (digest_util::int_step(*e)) stepped.push_back(e);
  }
  std::vector<Edit> edits;
  for (const EventPtr& e : digest_util::sorted_by_step(std::move(stepped))) {
    if (!digest_util::is_path_edit(*e)) continue;
    edits.push_back({*digest_util::int_step(*e), json::to_text(json::get(*e, "path")),
                     digest_util::field_text(*e, "new")});
  }
  return edits;
}

// Flip points by step; at equal steps a failure comes before a pass.
std::vector<FlipPoint> flip_points(const std::string& mem_dir) {
  std::vector<FlipPoint> points;
  for (const Json& r : flips(mem_dir, nullptr, kFlipsRead).flips) {
    const Json& step = json::get(r, "step");
    // A flip without an integer step cannot be placed and is skipped. Any target other than "pass"
    // counts as a failure.
    if (step.is_number_integer()) points.push_back({step.get<int64_t>(), json::get(r, "to") == "pass"});
  }
  std::sort(points.begin(), points.end(), [](const FlipPoint& a, const FlipPoint& b) {
    return a.step != b.step ? a.step < b.step : (!a.passed && b.passed);
  });
  return points;
}

// A branch continues while the same file is edited again within the gap.
std::vector<std::vector<Edit>> branches_of(const std::vector<Edit>& edits) {
  // Each edit is compared only with the one just before it, so an edit of another file closes the
  // branch. Edits a@3, a@5, b@6, a@7 make three branches: a 3-5, b 6-6, a 7-7. No branch is ever
  // empty, so front() and back() can be used on each.
  std::vector<std::vector<Edit>> branches;
  for (const Edit& e : edits) {
    if (!branches.empty()) {
      const Edit& prev = branches.back().back();
      if (e.path == prev.path && e.step - prev.step <= kBranchGap) {
        branches.back().push_back(e);
        continue;
      }
    }
    branches.push_back({e});
  }
  return branches;
}

// The fate told by the first outcome flip at or after the branch's last step, whatever it ran.
std::string fate_of(int64_t last_step, const std::vector<FlipPoint>& points) {
  // This relies on the points being sorted by step. With a last step of 20 and flips at 18 (pass),
  // 20 (fail) and 22 (pass), the one at 18 is too early and the one at 20 decides.
  for (const FlipPoint& p : points) {
    if (p.step < last_step) continue;
    return p.passed ? "VERIFIED (test flipped to pass at step " + std::to_string(p.step) + ")"
                    : "FAILED (test still failing at step " + std::to_string(p.step) + ")";
  }
  return "open";
}

}  // namespace

std::string attempts_digest(const std::string& mem_dir, std::optional<int64_t> body_chars) {
  const std::vector<Edit> edits = edits_in_step_order(mem_dir);
  if (edits.empty()) return "";
  const std::vector<FlipPoint> points = flip_points(mem_dir);
  const std::vector<std::vector<Edit>> branches = branches_of(edits);
  std::map<std::string, int64_t> last_per_file;
  // The edits come in step order, so the last assignment for a path leaves its highest step.
  for (const Edit& e : edits) last_per_file[e.path] = e.step;

  std::vector<std::string> lines{"## Attempt tree (each branch: what was tried, and its fate):"};
  // Only the earliest branches are printed, but the last step per file comes from all edits, so a
  // shown branch can be superseded by one that is not printed.
  for (size_t i = 0; i < branches.size() && i < kBranchesShown; ++i) {
    const std::vector<Edit>& branch = branches[i];
    const int64_t a = branch.front().step;
    const int64_t b = branch.back().step;
    const std::string& path = branch.front().path;
    std::string fate = fate_of(b, points);
    const int64_t last = last_per_file[path];
    // This test reads the wording of fate_of: only its VERIFIED text contains "pass". Rewording
    // either fate there can change which branches are marked as surviving. A last branch that
    // failed or is still open gets no suffix.
    if (last == b && text::lower(fate).find("pass") != std::string::npos) {
      fate += " — SURVIVING branch (last standing change)";
    } else if (last > b) {
      fate += " — superseded by a later branch on the same file";
    }
    lines.push_back("· steps " + std::to_string(a) + "-" + std::to_string(b) + " " + path + " -> " +
                    fate);
    const std::string& change = branch.back().change;
    // The last edit speaks for the whole branch. Without a limit its full text is used.
    const std::string gist = body_chars ? text::slice(change, 0, *body_chars) : change;
    if (!gist.empty()) lines.push_back("    change: " + text::replace_all(gist, "\n", " "));
  }
  return text::join(lines, "\n");
}

}  // namespace talvoreen::event_journal
