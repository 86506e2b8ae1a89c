#include "support/fake_web_api.h"

#include <regex>
#include <thread>

#include <fmt/format.h>

namespace quillo::test {

namespace {

std::string regex_escape(std::string_view s) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(std::string(s), special, R"(\$&)");
}

}  // namespace

Result<std::unique_ptr<FakeWebApi>> FakeWebApi::start(std::string product_host) {
    std::unique_ptr<FakeWebApi> api(new FakeWebApi());
    HttpsTestServerOptions options;
    options.certificate_names.dns_names = {product_host, "localhost"};
    api->server_ = TRY(HttpsTestServer::start(options));
    api->host_ = std::move(product_host);
    return api;
}

std::string FakeWebApi::connect_to() const { return fmt::format("{}:443:127.0.0.1:{}", host_, server_->port()); }

void FakeWebApi::script(std::string method, std::string path, std::vector<FakeAnswer> answers) {
    struct Queue {
        std::mutex mutex;
        std::deque<FakeAnswer> answers;
    };
    auto queue = std::make_shared<Queue>();
    queue->answers.assign(answers.begin(), answers.end());
    server_->on(std::move(method), regex_escape(path), [queue](const httplib::Request&, httplib::Response& res) {
        FakeAnswer a;
        {
            std::lock_guard lock(queue->mutex);
            if (queue->answers.empty()) {
                res.status = 500;
                return;
            }
            a = queue->answers.front();
            if (queue->answers.size() > 1) queue->answers.pop_front();
        }
        if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
        res.status = a.status;
        res.set_content(a.body, a.content_type);
    });
}

std::vector<RecordedRequest> FakeWebApi::requests(std::string_view method, std::string_view path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_->requests())
        if (r.method == method && r.path == path) out.push_back(std::move(r));
    return out;
}

std::string FakeWebApi::access_check_body(bool authenticated) {
    return fmt::format(
        R"({{"session":{{"authenticated":{},"organization":{{"id":"org_1","plan":"team"}},"source":"desktop",)"
        R"("user":{{"vantrelSubject":"sub_9","createdAt":"2025-03-01T10:00:00Z","email":"ada@example.com",)"
        R"("id":"user_1","imageUrl":null,"name":"Ada"}}}}}})",
        authenticated ? "true" : "false");
}

}  // namespace quillo::test
