// The fixture of an API module's handler tests against the recording host:
// each test starts from a fresh host that admits the link /photos of
// "owner", and runs requests through the module's entry with standard
// output captured.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/fakes/fake_host.h"
#include "tests/fakes/fake_webfm_list.h"
#include "tests/module/stdout_capture.h"

class ModuleHandlerTest : public ::testing::Test {
protected:
    using Entry = void (*)(ZEDA::APIRequest*, ZEDA::APIResponse*);

    // version: the request's API version; entry: the module's RunAPI.
    ModuleHandlerTest(int version, Entry entry) : m_version(version), m_entry(entry) {}

    void SetUp() override { Fresh(); }

    // A new host, the link /photos of "owner" and a request without
    // parameters.
    virtual void Fresh() {
        fake::Reset();
        fake::ResetList();
        unsetenv("HTTP_X_ZEDA_SHARING");
        m_request = fake::MakeRequest(Json::Value(Json::objectValue), m_version);
        m_response = fake::MakeResponse();
        fake::Script().link.SetOwner("owner");
        fake::Script().link.SetFilePath("/photos");
    }

    Json::Value& Params() { return m_request->GetImpl().params; }

    // Runs one request through the module's entry and returns what it wrote;
    // m_capture is the capture while it runs.
    std::string Run() {
        StdoutCapture capture;
        m_capture = &capture;
        m_entry(m_request.get(), m_response.get());
        m_capture = nullptr;
        return capture.Finish();
    }

    // The calls that Process made: those after the link's identity switch,
    // without the report and the umask restore that follow it.
    static std::vector<fake::Call> ProcessCalls() {
        const std::vector<fake::Call>& calls = fake::Calls();
        auto first =
            std::find_if(calls.begin(), calls.end(), [](const fake::Call& c) { return c.name == "WfmLibUGIDSet"; });
        auto last = std::find_if(first, calls.end(), [](const fake::Call& c) { return c.name == "SetError"; });
        return first == calls.end() ? std::vector<fake::Call>{} : std::vector<fake::Call>(first + 1, last);
    }

    std::unique_ptr<ZEDA::APIRequest> m_request;
    std::unique_ptr<ZEDA::APIResponse> m_response;
    StdoutCapture* m_capture = nullptr;

private:
    int m_version;
    Entry m_entry;
};
