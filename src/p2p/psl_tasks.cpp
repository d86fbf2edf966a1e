// The PSL kit's periodic tasks (see psl_tasks.h).
#include "p2p/psl_tasks.h"

#include <algorithm>
#include <vector>

namespace p2p {

int PslTaskManager::create(int64_t now_ms, int period_ms, int lifetime_ms, Callback callback) {
  const int id = next_id_++;
  Task& t = tasks_[id];
  // A period of zero or less becomes 1 ms, so each run moves next_ms forward.
  t.period_ms = std::max(1, period_ms);
  t.next_ms = now_ms + t.period_ms;
  // A lifetime of zero or less stores end_ms 0, meaning no limit; otherwise, at now 1000 with
  // lifetime 500, the task is dropped by the first run_due at 1500 or later.
  t.end_ms = lifetime_ms > 0 ? now_ms + lifetime_ms : 0;
  t.callback = std::move(callback);
  return id;
}

void PslTaskManager::remove(int id) { tasks_.erase(id); }

void PslTaskManager::set_period(int id, int period_ms, int64_t now_ms) {
  auto it = tasks_.find(id);
  if (it == tasks_.end()) return;
  it->second.period_ms = std::max(1, period_ms);
  it->second.next_ms = now_ms + it->second.period_ms;
}

void PslTaskManager::run_due(int64_t now_ms) {
  std::vector<int> due;
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // An expired task is erased before the due check, so it does not run even if it is due.
    if (it->second.end_ms != 0 && now_ms >= it->second.end_ms) {
      it = tasks_.erase(it);
      continue;
    }
    if (now_ms >= it->second.next_ms) due.push_back(it->first);
    ++it;
  }
  // In ID order; a callback may remove or re-time any task, itself included.
  for (int id : due) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) continue;
    // Set before the callback so a set_period inside it wins. The next run counts from now, so a
    // late run does not bring a burst of catch-up runs.
    it->second.next_ms = now_ms + it->second.period_ms;
    // Copied so that a callback which removes its own task does not destroy the function while it
    // runs.
    Callback callback = it->second.callback;
    callback();
  }
}

int64_t PslTaskManager::next_due_in(int64_t now_ms) const {
  int64_t best = -1;
  for (const auto& [id, t] : tasks_) {
    // An overdue task counts as 0.
    const int64_t in = std::max<int64_t>(0, t.next_ms - now_ms);
    if (best < 0 || in < best) best = in;
  }
  return best;
}

}  // namespace p2p
