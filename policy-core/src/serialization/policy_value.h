#pragma once

#include "serialization/value.h"
#include "types/policy.h"

namespace tarn::policy::serialization {

// The one description of each policy type as written: its keys, their order and which keys are
// left out. Both text syntaxes print these values, so a rule or a section written alone reads
// the same as inside a whole document.

Value to_value(Action action);
Value to_value(Direction direction);
Value to_value(Transport transport);
Value to_value(FileOperation operation);
Value to_value(FileOperations operations);
Value to_value(const HostPattern& host);
Value to_value(const Ports& ports);
Value to_value(const EnvironmentAllow& allow);
Value to_value(const ArgSelector& selector);
Value to_value(const Dependency& dependency);
Value to_value(const Dependencies& dependencies);
Value to_value(const PublishMetadata& publish);

Value to_value(const FilesystemRule& rule);
Value to_value(const NetworkRule& rule);
Value to_value(const ExecRule& rule);
Value to_value(const IoDeviceRule& rule);
Value to_value(const EnvironmentRules& rules);

Value to_value(const FilesystemPolicy& section);
Value to_value(const NetworkPolicy& section);
Value to_value(const ExecPolicy& section);
Value to_value(const EnvironmentPolicy& section);
Value to_value(const IoDevicePolicy& section);

Value to_value(const Policy& policy);

}  // namespace tarn::policy::serialization
