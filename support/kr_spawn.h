// The file actions of a child started with posix_spawn, shared by every program of the suite.
#pragma once

#include <spawn.h>

namespace korvane {

// posix_spawn file actions, destroyed when they go. Every step records whether it took, so that a
// caller checks once, before the spawn, that the child gets the descriptors it was given.
class SpawnActions {
 public:
  SpawnActions() noexcept : initialised_(::posix_spawn_file_actions_init(&actions_) == 0), ok_(initialised_) {}
  ~SpawnActions() {
    if (initialised_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  // The child's descriptor `to` becomes a copy of this process's `from`.
  SpawnActions& dup2(int from, int to) noexcept {
    ok_ = ok_ && ::posix_spawn_file_actions_adddup2(&actions_, from, to) == 0;
    return *this;
  }

  // False when the actions could not be made or an action could not be recorded.
  bool ok() const noexcept { return ok_; }
  const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool initialised_;
  bool ok_;
};

}  // namespace korvane
