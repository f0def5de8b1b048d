#pragma once
// The copy engine's exceptions. VL_Exc is what every catcher holds; the three kinds differ only in what failed:
//   VL_ExcT<0>  a state or logic error of the engine (a plain text)
//   VL_ExcT<1>  a failed call that concerns no particular object ("<call> failed: <error>")
//   VL_ExcT<2>  a failed call on a file, handle, volume, path or registry key ("<call> failed for <object>: <error>")
// An exception carries the failed call, its object(s), the error code and text, where it was thrown and the
// stack trace of the throwing thread (in what(), never in the message).
#include <cstdint>
#include <exception>
#include <string>

class ApiErrorMessage;

class VL_Exc : public std::exception {
public:
    const char* what() const noexcept override = 0;
    virtual const char* getFile() const = 0;
    virtual int32_t getLine() const = 0;
    virtual int32_t getErrorCode() const = 0;
    virtual int32_t getErrorKind() const = 0;
    virtual std::string getObject() const = 0;
    virtual std::string getObject2() const = 0;
    // The error, normalised, is ERROR_DISK_FULL.
    virtual bool isDiskFull() const = 0;
    // No condition is reserved on this platform.
    virtual bool isReservedCondition() const = 0;
    // The message names a read or a write (without regard to case).
    virtual bool isReadError() const = 0;
    virtual bool isWriteError() const = 0;
    // The message names a change of the file's length ("SetFileSize" or "ftruncate64", without regard to case).
    virtual bool isSetSizeError() const = 0;
    // The message holds "open" or "fchown" in exactly that case: "OpenVolume" is no open error, "reopen" is.
    virtual bool isOpenError() const = 0;
    virtual bool isChownError() const = 0;
    virtual std::string getErrorText() const = 0;
    virtual std::string getApiName() const = 0;
    // The message without the stack trace.
    virtual const std::string& getMessage() const = 0;
};

template <int N>
class VL_ExcT : public VL_Exc {
public:
    // Copies the builder, reports the exception when the dump option asks for it, then takes the stack trace.
    VL_ExcT(const ApiErrorMessage& builder, const char* file, int32_t line);

    const char* what() const noexcept override { return whatText_.c_str(); }
    const char* getFile() const override { return file_; }
    int32_t getLine() const override { return line_; }
    int32_t getErrorCode() const override { return errorCode_; }
    int32_t getErrorKind() const override { return errorKind_; }
    std::string getObject() const override { return object_; }
    std::string getObject2() const override { return object2_; }
    bool isDiskFull() const override;
    bool isReservedCondition() const override { return false; }
    bool isReadError() const override;
    bool isWriteError() const override;
    bool isSetSizeError() const override;
    bool isOpenError() const override;
    bool isChownError() const override;
    std::string getErrorText() const override { return errorText_; }
    std::string getApiName() const override { return apiName_; }
    const std::string& getMessage() const override { return message_; }

private:
    std::string message_;
    std::string whatText_;
    int32_t errorCode_;
    int32_t errorKind_;
    std::string object_;
    std::string object2_;
    const char* file_;
    int32_t line_;
    std::string errorText_;
    std::string apiName_;
};

extern template class VL_ExcT<0>;
extern template class VL_ExcT<1>;
extern template class VL_ExcT<2>;
