#pragma once
// A volume of a job: one of the host's volumes or one on a staging disk, named by its uuid.
#include <string>

class Volume {
public:
    virtual ~Volume() = default;

    virtual std::string getUuid() const = 0;
    // The volume takes part in the current restore: the LUN maps of the request were applied to it.
    virtual bool getLunMapFlag() const = 0;
};
