#pragma once
// The iSCSI initiator library (iscsidsc.dll) as the agent calls it by name through module_table.h. Its state lives
// in iscsi/ under the platform root, in text files a test or a person writes and reads:
//   initiator.conf   "nodename=<iqn>" (default "iqn.1991-05.com.microsoft:" and the host's DNS name in lower case)
//                    and "running=false" when the initiator service is stopped (every call then answers 1717)
//   targets.conf     one target per line: "<name> portal=<address>:<port> ... disks=<n>,<n>", the portals it answers
//                    on and the simstore disks (sim_store.h) it presents
//   sessions.conf    one session per line: "<id> <target> <address>:<port> ...", a connection per portal; a
//                    session without connections is broken (its connections were lost)
//   persistent.conf  the persistent log-ons, "<target> <address>:<port>" per line
//   portals.conf     the send-target portals, "<address>:<port>" per line
// A log-on makes the target's disks that are not present arrive as pending disks (present after the next bus
// rescan); the log-off of the last connected session of a target takes them away again. Names and addresses are
// compared without regard to case. Each call is a fault point of its name (the code is its status). The record layouts are this layer's own; callers use the field names.
#include <cstdint>

namespace platform {

constexpr uint32_t ISCSI_NAME_BUFFER = 224;    // node names, with their terminator
constexpr uint32_t ISCSI_ADDRESS_BUFFER = 256; // portal addresses and symbolic names, with their terminator

constexpr uint32_t ISCSI_ALL_INITIATOR_PORTS = 0xFFFFFFFF;
constexpr uint32_t ISCSI_RPC_S_UNKNOWN_IF = 1717; // the initiator service is not running
constexpr uint32_t ISCSI_ERROR_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t ISDSC_CONNECTION_FAILED = 0xEFFF0003;
constexpr uint32_t ISDSC_INVALID_SESSION_ID = 0xEFFF001C;
constexpr uint32_t ISDSC_TARGET_NOT_FOUND = 0xEFFF0029;
constexpr uint32_t ISDSC_TARGET_ALREADY_LOGGED_IN = 0xEFFF003F;
constexpr uint32_t ISDSC_NON_SPECIFIC_ERROR = 0xEFFF0001;

struct IscsiUniqueSessionId {
    uint64_t adapterUnique;
    uint64_t adapterSpecific;
};

struct IscsiConnectionInfoA {
    char* targetAddress;
    uint16_t targetSocket;
};

struct IscsiSessionInfoA {
    IscsiUniqueSessionId sessionId;
    char* targetName;
    uint32_t connectionCount;
    IscsiConnectionInfoA* connections;
};

struct IscsiTargetPortalA {
    char symbolicName[ISCSI_ADDRESS_BUFFER];
    char address[ISCSI_ADDRESS_BUFFER];
    uint16_t socket;
};

struct IscsiLoginOptions {
    uint32_t version;
    uint32_t informationSpecified;
    uint32_t loginFlags;
    uint32_t authType;
    uint32_t headerDigest;
    uint32_t dataDigest;
    uint32_t maximumConnections;
    uint32_t defaultTime2Wait;
    uint32_t defaultTime2Retain;
    uint32_t usernameLength;
    uint32_t passwordLength;
    const unsigned char* username;
    const unsigned char* password;
};

// The entry points, named as the library names them.
using GetIScsiInitiatorNodeNameAFn = uint32_t (*)(char* nodeName); // ISCSI_NAME_BUFFER bytes
// Sessions and their texts packed into one buffer of *bufferSize bytes; 122 with the size needed when it is short.
using GetIScsiSessionListAFn = uint32_t (*)(uint32_t* bufferSize, uint32_t* sessionCount, IscsiSessionInfoA* sessions);
using LogoutIScsiTargetFn = uint32_t (*)(IscsiUniqueSessionId* sessionId);
using AddIScsiSendTargetPortalAFn = uint32_t (*)(const char* initiatorInstance, uint32_t initiatorPortNumber,
                                                 const IscsiLoginOptions* options, uint64_t securityFlags,
                                                 const IscsiTargetPortalA* portal);
using LoginIScsiTargetAFn = uint32_t (*)(const char* targetName, int isInformational, const char* initiatorInstance,
                                         uint32_t initiatorPortNumber, const IscsiTargetPortalA* portal,
                                         uint64_t securityFlags, const void* mappings, const IscsiLoginOptions* options,
                                         uint32_t keySize, const char* key, int isPersistent,
                                         IscsiUniqueSessionId* sessionId, IscsiUniqueSessionId* connectionId);

uint32_t getIScsiInitiatorNodeNameA(char* nodeName);
uint32_t getIScsiSessionListA(uint32_t* bufferSize, uint32_t* sessionCount, IscsiSessionInfoA* sessions);
uint32_t logoutIScsiTarget(IscsiUniqueSessionId* sessionId);
uint32_t addIScsiSendTargetPortalA(const char* initiatorInstance, uint32_t initiatorPortNumber,
                                   const IscsiLoginOptions* options, uint64_t securityFlags,
                                   const IscsiTargetPortalA* portal);
uint32_t loginIScsiTargetA(const char* targetName, int isInformational, const char* initiatorInstance,
                           uint32_t initiatorPortNumber, const IscsiTargetPortalA* portal, uint64_t securityFlags,
                           const void* mappings, const IscsiLoginOptions* options, uint32_t keySize, const char* key,
                           int isPersistent, IscsiUniqueSessionId* sessionId, IscsiUniqueSessionId* connectionId);

} // namespace platform
