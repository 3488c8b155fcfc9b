#include "kr_docker_run_objects.h"

#include <unistd.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/algorithm/string/trim.hpp>

#include "kr_docker_common.h"
#include "kr_logger.h"
#include "kr_quoting.h"

namespace kr_docker {

namespace {

using Clock = std::chrono::steady_clock;

std::string q(const std::string& word) { return korvane::shell_quoted(word); }

bool says(const CommandResult& result, const char* text) { return result.output.find(text) != std::string::npos; }

void log_removed(const char* kind, const std::string& name) {
  KrLogStream(KrLogLvl::Info) << "Removed the Docker " << kind << " " << name << " that this run made" << std::endl;
}

// ---------------------------------------------------------------------------------------------
// Containers

// The names of the run's containers, in any state; nothing after the records of a failed listing.
std::optional<std::vector<std::string>> labelled_containers(const std::string& signature, const std::string& label) {
  return listed_lines(signature, docker_command("ps -a --no-trunc --filter " + q("label=" + label) +
                                                " --format '{{.Names}}'"));
}

enum class Removal { removed, not_removed, failed };

// Stops and removes a container. `docker rm -f` ends 0 also for a name the daemon does not know,
// and Docker lists a container it is making before it can remove it: only a removal that
// answered without an error counts. One that Docker is removing already, or that it cannot find
// (gone, or still in the making), is not_removed: the next listing tells.
Removal force_remove_container(const std::string& signature, const std::string& name) {
  const std::string command = docker_command("rm -f -- " + q(name));
  const CommandResult result = run_command(command);
  if (says(result, "No such container") || says(result, "already in progress")) return Removal::not_removed;
  if (result.succeeded()) return Removal::removed;
  report_failed_command(signature, command, result.output);
  return Removal::failed;
}

enum class NameProbe { free, taken, failed };

// Whether a container holds the name or Docker is making one under it: Docker reserves a name
// when it begins to make the container, before the container is listed, and refuses a second
// container that name until the first is made or has failed. The probe container, made when
// the name is free, carries the run's label, is never started (its command need not exist in
// the image) and is removed at once.
NameProbe probe_container_name(const std::string& signature, const std::string& name, const std::string& label,
                               const std::string& image) {
  const std::string command = docker_command("create --pull never --name " + q(name) + " --label " + q(label) +
                                             " -- " + q(image) + " true");
  const CommandResult result = run_command(command);
  if (result.succeeded()) {
    return force_remove_container(signature, name) == Removal::failed ? NameProbe::failed : NameProbe::free;
  }
  if (says(result, "is already in use")) return NameProbe::taken;
  report_failed_command(signature, command, result.output);
  return NameProbe::failed;
}

// Removes the run's containers and returns once Docker lists none of them. When the container
// `name` may still be in the making (its client was ended while Docker made it), also waits
// until no container holds that name any more, unless its removal was seen.
bool remove_containers(const std::string& signature, const std::string& name, const std::string& label,
                       const std::string& image, bool making, const RemovalWaits& waits) {
  const auto deadline = Clock::now() + waits.container_create;
  for (;;) {
    const auto listed = labelled_containers(signature, label);
    if (!listed) return false;
    bool all_removed = true;
    for (const auto& listed_name : *listed) {
      switch (force_remove_container(signature, listed_name)) {
        case Removal::removed:
          log_removed("container", listed_name);
          // Removed, so made: the command that asked for it has nothing left to make.
          making = making && listed_name != name;
          break;
        case Removal::not_removed:
          all_removed = false;
          break;
        case Removal::failed:
          return false;
      }
    }
    if (listed->empty()) {
      if (!making) return true;
      switch (probe_container_name(signature, name, label, image)) {
        case NameProbe::free:
          return true;
        case NameProbe::failed:
          return false;
        case NameProbe::taken:
          break;
      }
    }
    if (Clock::now() >= deadline) {
      KrLogStream(KrLogLvl::Error) << signature << ": Docker is still making or removing the container " << name
                                   << " of this run; remove it with: docker rm -f " << name << std::endl;
      return false;
    }
    // What was removed is listed no more: then the next listing follows at once.
    if (listed->empty() || !all_removed) std::this_thread::sleep_for(waits.poll);
  }
}

// ---------------------------------------------------------------------------------------------
// Images

bool image_exists(const std::string& reference) {
  return run_command(docker_command("image inspect --format '{{.Id}}' -- " + q(reference))).succeeded();
}

// True while a commit with -p may still be under way: it pauses a running container until the
// new image is tagged. A stopped container shows nothing, so only the image can end that wait.
bool commit_may_be_running(const std::string& container) {
  const CommandResult state = run_command(
      docker_command("container inspect --format '{{.State.Running}} {{.State.Paused}}' -- " + q(container)));
  if (!state.succeeded()) return false;
  return boost::algorithm::trim_copy(state.output) != "true false";
}

// Waits until a commit whose client was ended has made its image, or cannot be running any more.
void wait_for_commit(const std::string& signature, const std::string& reference, const std::string& container,
                     const RemovalWaits& waits) {
  const auto deadline = Clock::now() + waits.image_commit;
  while (!image_exists(reference) && commit_may_be_running(container)) {
    if (Clock::now() >= deadline) {
      KrLogStream(KrLogLvl::Warning) << signature << ": Docker may still commit the image " << reference
                                     << " of this run; remove it with: docker rmi " << reference << std::endl;
      return;
    }
    std::this_thread::sleep_for(waits.poll);
  }
}

bool remove_image(const std::string& signature, const std::string& reference, const std::string& container,
                  bool making, const RemovalWaits& waits) {
  if (making) wait_for_commit(signature, reference, container, waits);
  if (!image_exists(reference)) return true;
  if (!run_reported(signature, docker_command("rmi -- " + q(reference))).succeeded()) return false;
  log_removed("image", reference);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Volumes

// Removes the volume when it carries the run's label: a volume of the same name that another
// party made is never touched.
bool remove_volume(const std::string& signature, const std::string& name, const std::string& label, bool making) {
  // Docker makes a volume under a lock of its name and answers a second request for the name
  // with the volume the first one made; this request therefore returns only when a creation
  // under way has ended (and makes the volume, labelled, if the first request never came).
  if (making && !run_reported(signature, docker_command("volume create --label " + q(label) + " -- " + q(name)))
                     .succeeded()) {
    return false;
  }
  const auto ours = listed_lines(signature, docker_command("volume ls -q --filter " + q("label=" + label)));
  if (!ours) return false;
  bool labelled = false;
  for (const auto& listed : *ours) labelled = labelled || listed == name;
  if (!labelled) return true;
  if (!run_reported(signature, docker_command("volume rm -- " + q(name))).succeeded()) return false;
  log_removed("volume", name);
  return true;
}

}  // namespace

std::string run_name_for(const std::string& program, long process_id) {
  return "korvane-" + program + "-" + std::to_string(process_id);
}

// ---------------------------------------------------------------------------------------------
// RunObject

RunObject::RunObject(RunObjects& owner, std::size_t slot, std::string signature)
    : owner_(&owner), slot_(slot), signature_(std::move(signature)) {}

RunObject::~RunObject() {
  if (done_) return;
  try {
    remove(signature_);
  } catch (const std::exception& error) {
    KrLogStream(KrLogLvl::Error) << signature_ << ": " << error.what() << std::endl;
  }
}

const std::string& RunObject::name() const { return owner_->slots_[slot_].name; }

std::string RunObject::docker_options() const {
  const auto& slot = owner_->slots_[slot_];
  switch (slot.kind) {
    case RunObjects::Kind::container:
      return "--name " + q(slot.name) + " --label " + q(owner_->label());
    case RunObjects::Kind::volume:
      return "--label " + q(owner_->label());
    case RunObjects::Kind::image:
      break;
  }
  return q(slot.name);
}

void RunObject::settled() { owner_->slots_[slot_].state = RunObjects::State::settled; }

void RunObject::keep() {
  done_ = true;
  owner_->slots_[slot_].state = RunObjects::State::free;
}

bool RunObject::remove(const std::string& signature) {
  done_ = true;
  auto& slot = owner_->slots_[slot_];
  if (!owner_->remove_slot(slot, signature)) return false;
  slot.state = RunObjects::State::free;
  return true;
}

// ---------------------------------------------------------------------------------------------
// RunObjects

RunObjects::RunObjects(const std::string& program, RemovalWaits waits)
    : run_name_(run_name_for(program, static_cast<long>(::getpid()))), waits_(waits) {}

std::string RunObjects::label() const { return std::string(run_label_key) + "=" + run_name_; }

RunObject RunObjects::helper_container(const std::string& signature, const std::string& role,
                                       const std::string& image) {
  return publish(signature, Kind::container, run_name_ + "-" + role, image);
}

RunObject RunObjects::committed_image(const std::string& signature, const std::string& role,
                                      const std::string& container) {
  return publish(signature, Kind::image, run_name_ + ":" + role, container);
}

RunObject RunObjects::created_volume(const std::string& signature, const std::string& volume) {
  return publish(signature, Kind::volume, volume, "");
}

RunObject RunObjects::publish(const std::string& signature, Kind kind, std::string name, std::string subject) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (slot.state.load() != State::free) continue;
    // Filled while free: the shutdown handler reads published slots only.
    slot.kind = kind;
    slot.name = std::move(name);
    slot.subject = std::move(subject);
    slot.state.store(State::making);
    return RunObject(*this, i, signature);
  }
  throw std::logic_error("more Docker objects at once than this run keeps track of");
}

bool RunObjects::remove_slot(Slot& slot, const std::string& signature) {
  const bool making = slot.state.load() == State::making;
  switch (slot.kind) {
    case Kind::container:
      return remove_containers(signature, slot.name, label(), slot.subject, making, waits_);
    case Kind::image:
      return remove_image(signature, slot.name, slot.subject, making, waits_);
    case Kind::volume:
      return remove_volume(signature, slot.name, label(), making);
  }
  return false;
}

void RunObjects::undo_all(const std::string& signature) {
  // Containers first: a volume in use by one of them cannot be removed.
  for (const Kind kind : {Kind::container, Kind::image, Kind::volume}) {
    for (Slot& slot : slots_) {
      if (slot.state.load() == State::free || slot.kind != kind) continue;
      try {
        if (remove_slot(slot, signature)) slot.state = State::free;
      } catch (const std::exception& error) {
        KrLogStream(KrLogLvl::Error) << signature << ": " << error.what() << std::endl;
      }
    }
  }
}

}  // namespace kr_docker
