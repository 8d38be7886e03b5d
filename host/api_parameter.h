// A typed request parameter as the host framework hands it to an API module.
#pragma once

#include <utility>

// How much a module needs a parameter. Only the first two are ever passed by
// the thumbnail module; the host may give more meanings to other values.
enum PARAM_NECESSITY {
    PARAM_REQUIRED = 0,
    PARAM_OPTIONAL = 1,
};

namespace ZEDA {

// A value type: the parameter's value of type T, whether the request carries
// the parameter (IsSet) and whether it fails the module's demand (IsInvalid):
// a required parameter that is absent (not set), or a given value that cannot
// be taken as T (set). A missing optional parameter is never invalid.
template <typename T>
class APIParameter {
public:
    APIParameter() = default;
    APIParameter(T value, bool isSet, bool isInvalid)
        : m_value(std::move(value)), m_isSet(isSet), m_isInvalid(isInvalid) {}

    bool IsSet() const { return m_isSet; }
    bool IsInvalid() const { return m_isInvalid; }

    // Takes effect only while the request does not carry the parameter, so
    // a default set after the fetch never hides what the visitor sent.
    void SetDefault(const T& value) {
        if (!m_isSet) {
            m_value = value;
        }
    }

    const T& Get() const { return m_value; }

private:
    T m_value{};
    bool m_isSet = false;
    bool m_isInvalid = false;
};

}  // namespace ZEDA
