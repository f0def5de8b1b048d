#pragma once
// The text of one engine failure, built on the thrower's stack and copied into the exception: the failed call, the
// object it was applied to and the system's text of its error.
#include <cstdint>
#include <sstream>
#include <string>

class ApiErrorMessage {
public:
    // code: the Win32 error taken right after the failed call, or the NT status an NT call returned; kind: an
    // auxiliary code carried into the exception.
    explicit ApiErrorMessage(int32_t code, int32_t kind = 0);

    // The override when one was set, else the system's message for the normalised code with its symbolic name.
    std::string getErrorText() const;
    void setErrorText(const std::string& text) { errorTextOverride_ = text; }

    // "<api> failed: <error text>".
    void formatFailed(const std::string& apiName);
    // "<api> failed for <object>: <error text>"; the two-object form keeps the second object but names the first.
    void formatFailedFor(const std::string& apiName, const std::wstring& object);
    void formatFailedFor(const std::string& apiName, const std::wstring& object, const std::wstring& object2);
    // A logic error's plain text.
    void formatText(const std::string& text);

    std::string text() const { return stream_.str(); }
    int32_t code() const { return code_; }
    int32_t kind() const { return kind_; }
    const std::string& object() const { return object_; }
    const std::string& object2() const { return object2_; }
    const std::string& apiName() const { return apiName_; }

private:
    std::ostringstream stream_;
    int32_t code_;
    int32_t kind_;
    std::string errorTextOverride_;
    std::string object_;
    std::string object2_;
    std::string apiName_;
};
