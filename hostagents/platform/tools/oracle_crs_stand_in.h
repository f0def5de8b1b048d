#pragma once
// The cluster side of zur-oracle: crsctl and srvctl over the cluster of oracle/crs.xml (oracle_crs.h). They answer
// the commands the agent gives them, each in a small fixed form, print what the real tools print for them and
// change the cluster's file as the real tools change the cluster; anything else is an error with a non-zero exit.
//
//   crsctl check crs
//   crsctl status resource [<name>] [-w "<ATTRIBUTE> = <value>"] [-f] [-t]
//   crsctl modify resource <name> -attr "<ATTRIBUTE>=<value>" [-f] [-unsupported]   (a value in '' loses them)
//   crsctl delete resource <name> [-f]
//   srvctl status|stop|start|remove diskgroup -g <group> [-n <node>] [-f]
//   srvctl status|stop|remove database -d <name> [-f]
#include <string>
#include <vector>

namespace crs_stand_in {

int runCrsctl(const std::vector<std::string>& args);
int runSrvctl(const std::vector<std::string>& args);

} // namespace crs_stand_in
