// The PSL kit's periodic tasks: each runs every period until removed or until its lifetime is over.
// Not locked itself: the kit runs it under the session lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>

namespace p2p {

// Kept ordered by ID.
class PslTaskManager {
 public:
  using Callback = std::function<void()>;
  // lifetime_ms 0: no limit. Returns the task's ID.
  int create(int64_t now_ms, int period_ms, int lifetime_ms, Callback callback);
  void remove(int id);
  bool exists(int id) const { return tasks_.count(id) != 0; }
  // A new period; the next run comes one new period from now.
  void set_period(int id, int period_ms, int64_t now_ms);
  // Runs every task that is due; drops tasks whose lifetime is over.
  void run_due(int64_t now_ms);
  // Milliseconds until the next task is due (0 when one is due now), or -1 when there are none.
  int64_t next_due_in(int64_t now_ms) const;
  void clear() { tasks_.clear(); }

 private:
  struct Task {
    int period_ms = 0;
    int64_t next_ms = 0;
    int64_t end_ms = 0;  // 0: no limit
    Callback callback;
  };
  std::map<int, Task> tasks_;
  int next_id_ = 1;
};

}  // namespace p2p
