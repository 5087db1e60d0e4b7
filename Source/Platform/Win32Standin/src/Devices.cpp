// The device namespace: names registered by drivers, and the built-in
// hypervisor device that links a handle to a guest endpoint.
#include <strings.h>

#include <string>
#include <vector>

#include "StandinInternal.h"

namespace standin {

namespace {

constexpr const char* HypervisorDevicePath = "\\\\.\\Nimbrovane-QV-Hypervisor";

struct Registration {
  std::string name;
  StandinDriver driver;
};

struct Registry {
  std::mutex mutex;
  std::vector<Registration> devices;
};

Registry& Devices() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

bool FindDriver(const char* path, StandinDriver* driver) {
  Registry& registry = Devices();
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (const Registration& device : registry.devices) {
      if (strcasecmp(device.name.c_str(), path) == 0) {  // device names ignore case, as on Windows
        *driver = device.driver;
        return true;
      }
    }
  }
  if (strcasecmp(path, HypervisorDevicePath) == 0) {
    *driver = GuestLinkDriver();
    return true;
  }
  return false;
}

}  // namespace standin

using namespace standin;

STANDIN_API void StandinRegisterDevice(const char* name, const StandinDriver* driver) {
  Registry& registry = Devices();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (Registration& device : registry.devices) {
    if (strcasecmp(device.name.c_str(), name) == 0) {
      device.driver = *driver;
      return;
    }
  }
  registry.devices.push_back(Registration{name, *driver});
}

STANDIN_API void StandinUnregisterDevice(const char* name) {
  Registry& registry = Devices();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (auto it = registry.devices.begin(); it != registry.devices.end(); ++it) {
    if (strcasecmp(it->name.c_str(), name) == 0) {
      registry.devices.erase(it);
      return;
    }
  }
}
