// The Docker objects that one run of a module makes and must not leave behind: the short-lived
// helper containers of a volume backup or restore, the image a container backup commits and the
// volume a restore creates. Each carries a name the run chose, "korvane-" + program + "-" +
// process id (+ a role), and containers and volumes also the label "korvane.run" with that name,
// so that the run finds them again even when Docker made them after the client that asked for
// them was ended. (An image gets no label: a label would change the image the backup saves.)
//
// Every way out removes them: the normal ones through the RunObject guards, a shutdown signal
// through RunObjects::undo_all, called from the module's handle_shutdown_signal after the
// shutdown walk has ended the Docker clients.
//
// Signal safety: the shutdown handler runs on the module's one thread, wherever it interrupted
// the main flow. The main flow fills a slot while the slot is free and only then publishes it
// through the slot's atomic state; the handler reads published slots only and the process ends
// inside the handler, so the main flow never sees a slot the handler changed.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <string>

namespace kr_docker {

// The label key of the containers and volumes of a run; its value is the run's name.
inline constexpr const char* run_label_key = "korvane.run";

// "korvane-" + program + "-" + process id: a valid container name and image repository for a
// program name of lower-case letters, digits and '_'.
std::string run_name_for(const std::string& program, long process_id);

// How long a removal waits for Docker to finish making an object that a client asked for before
// it was ended (the daemon goes on with a request whose client has gone), or to finish removing
// one it listed.
struct RemovalWaits {
  std::chrono::milliseconds container_create{60000};
  std::chrono::milliseconds image_commit{30000};
  std::chrono::milliseconds poll{100};
};

class RunObjects;

// One object of the run, from the moment the command that makes it starts. The destructor
// removes it unless it was kept or removed already.
class RunObject {
 public:
  ~RunObject();
  RunObject(const RunObject&) = delete;
  RunObject& operator=(const RunObject&) = delete;

  // The container name, the image reference or the volume name.
  const std::string& name() const;
  // What makes the object carry the run's name: for a helper container "--name 'N' --label
  // 'korvane.run=R'" (for `docker run`), for a volume "--label 'korvane.run=R'" (for `docker
  // volume create`), for an image its quoted reference (the repository argument of `docker commit`).
  std::string docker_options() const;

  // The command that makes the object has returned, whatever its result: Docker is no longer
  // making it (it exists, or it was never made).
  void settled();
  // The object stays in Docker (a restored volume); nothing removes it any more.
  void keep();
  // Removes the object now and forgets it; false after Error records when Docker kept it.
  bool remove(const std::string& signature);

 private:
  friend class RunObjects;
  RunObject(RunObjects& owner, std::size_t slot, std::string signature);

  RunObjects* owner_;
  std::size_t slot_;
  std::string signature_;
  bool done_ = false;
};

class RunObjects {
 public:
  // `program` names the module program in the objects' names (not the invocation name).
  explicit RunObjects(const std::string& program, RemovalWaits waits = {});
  RunObjects(const RunObjects&) = delete;
  RunObjects& operator=(const RunObjects&) = delete;

  const std::string& run_name() const { return run_name_; }
  // "korvane.run=" + the run's name.
  std::string label() const;

  // The guards below report failed removals under `signature`, the hook that made the object.

  // A helper container about to be started from `image`, named run name + "-" + role.
  RunObject helper_container(const std::string& signature, const std::string& role, const std::string& image);
  // The image about to be committed from the container `container`, referenced as run name +
  // ":" + role.
  RunObject committed_image(const std::string& signature, const std::string& role, const std::string& container);
  // The volume `volume` about to be created by the run.
  RunObject created_volume(const std::string& signature, const std::string& volume);

  // Removes every object of the run still in Docker, containers first (they may use the
  // volume): from the shutdown path. Objects whose making was under way are waited for, within
  // the bounds of RemovalWaits. Failures are logged and do not stop the rest.
  void undo_all(const std::string& signature);

 private:
  friend class RunObject;

  enum class Kind { container, image, volume };
  enum class State : int { free, making, settled };
  struct Slot {
    std::atomic<State> state{State::free};
    Kind kind = Kind::container;
    std::string name;     // container name, image reference or volume name
    std::string subject;  // container: its image; image: the container committed
  };
  static_assert(std::atomic<State>::is_always_lock_free, "read by the shutdown handler");

  RunObject publish(const std::string& signature, Kind kind, std::string name, std::string subject);
  bool remove_slot(Slot& slot, const std::string& signature);

  std::string run_name_;
  RemovalWaits waits_;
  // One object of each kind at a time is all a module makes; a few more for safety.
  std::array<Slot, 6> slots_;
};

}  // namespace kr_docker
