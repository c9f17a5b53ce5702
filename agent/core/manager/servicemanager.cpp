/*
 * Init() loads the configuration before signals are handled; services are then initialised and
 * started in name order, whatever order they registered in.
 */
#include "manager/servicemanager.h"

#include "manager/shutdown.h"
#include "utils/config.h"

namespace manager {

void servicemanager::Init() {
  utils::InitConfig();
  setUpShutdown();
}

void servicemanager::Register(const std::string& name, std::shared_ptr<Service> service) {
  // A second service under one name replaces the first.
  serviceMap[name] = std::move(service);
}

void servicemanager::InitService() {
  for (auto& [name, s] : serviceMap) s->Init();
}

void servicemanager::StartService() {
  for (auto& [name, s] : serviceMap) s->Start();
}

}  // namespace manager
