#pragma once
// The registry of named services: every service is initialised, then
// every service is started.

#include <map>
#include <memory>
#include <string>

namespace manager {

class Service {
 public:
  virtual ~Service() = default;
  virtual void Init() = 0;
  virtual void Start() = 0;
};

class servicemanager {
 public:
  // Loads the general configuration (waiting until it loads), then sets
  // up the signal-driven shutdown.
  void Init();
  void Register(const std::string& name, std::shared_ptr<Service> service);
  void InitService();
  void StartService();

 private:
  std::map<std::string, std::shared_ptr<Service>> serviceMap;
};

// The agent's version text.
inline constexpr const char* kVersion = "1.0.0";

}  // namespace manager
