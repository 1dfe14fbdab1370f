/*
 * Runs fetch_document against a local fake server, with one path for each way a fetch can go
 * wrong, and checks which step's error reaches the caller.
 */
#include "core/fetch_document.h"

#include <gtest/gtest.h>

#include "fakes/fake_server.h"
#include "fakes/test_env.h"

namespace torvane {
namespace {

// Needs an object with a string "name", so /wrong parses as JSON and fails only here.
Result<std::string> decode_name(const Json& j) {
    auto obj = TRY(JsonObject::from(j, "an object"));
    return obj.string("name");
}

TEST(FetchDocument, ErrorsOfEachStep) {
    fakes::FakeServer server;
    server.serve("/ok", R"({"name":"pack"})");
    server.serve("/missing", "nope", "text/plain", 404);
    server.serve("/garbage", "{\"name\": ");
    server.serve("/wrong", R"({"name":1})");
    // Pins that a repeated key is refused; a lenient reader would quietly keep one of the two
    // values.
    server.serve("/twice", R"({"name":"a","name":"b"})");
    auto client = *HttpClient::create();

    EXPECT_EQ(*fetch_document(client, server.url() + "/ok", decode_name), "pack");

    auto missing = fetch_document(client, server.url() + "/missing", decode_name);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("404"), std::string::npos);
    EXPECT_NE(missing.error().message.find(server.url() + "/missing"), std::string::npos);

    // Bad syntax, a wrong type and a repeated key share the same outer message; the cause tells
    // them apart.
    for (const char* path : {"/garbage", "/wrong", "/twice"}) {
        auto r = fetch_document(client, server.url() + path, decode_name);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message, "error decoding response body for url (" + server.url() + path + ")");
        ASSERT_TRUE(r.error().cause) << path;
    }
    auto garbage = fetch_document(client, server.url() + "/garbage", decode_name);
    EXPECT_NE(garbage.error().cause->message.find("line 1, column"), std::string::npos) << garbage.error().cause->message;

    // No answer arrives at all, so the transport error must come through.
    auto down = fetch_document(client, fakes::refused_url() + "/x", decode_name);
    ASSERT_FALSE(down);
    EXPECT_NE(down.error().message.find("error sending request"), std::string::npos);
}

}  // namespace
}  // namespace torvane
