#pragma once
// The registry of named services: every service is initialised, then
// every service is started.

#include <map>
#include <memory>
#include <string>

#include "platform/version.h"

namespace manager {

class Service {
 public:
  virtual ~Service() = default;
  virtual void Init() = 0;
  virtual void Start() = 0;
};

// Lower case unlike the other classes: the registry's name is a fixed one.
class servicemanager {
 public:
  // Loads the running agent's general configuration (waiting until it
  // loads), then sets up its signal-driven shutdown.
  void Init();
  void Register(const std::string& name, std::shared_ptr<Service> service);
  void InitService();
  void StartService();

 private:
  std::map<std::string, std::shared_ptr<Service>> serviceMap;
};

// The agent's version text (a literal, so NUL-terminated).
inline constexpr const char* kVersion = platform::kAgentVersion.data();

}  // namespace manager
