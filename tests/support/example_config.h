#pragma once
// The made-up tenant whose signed request the signer test checks against
// an independent computation; the signing benchmark signs for it too.

#include "utils/config.h"

namespace testsupport {

inline utils::GeneralConfig exampleConfig() {
  utils::GeneralConfig c;
  c.InstanceId = "example-instance-0001";
  c.ProjectId = "example-project";
  c.AccessKey = "EXAMPLEACCESSKEY";
  c.SecretKey = "example-secret-key-change-me";
  c.RegionId = "example-region-1";
  return c;
}

}  // namespace testsupport
