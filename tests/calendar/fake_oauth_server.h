#pragma once
// A fake OAuth authorisation server and identity platform on 127.0.0.1: /authorize sends the
// browser back to the redirect URI the way the real ones do (or with a scripted twist), /token
// answers code exchanges and refresh-token grants and records the forms it was sent.

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calendar/oauth.h"
#include "support/fake_http_server.h"

namespace quorvel::test {

// application/x-www-form-urlencoded pairs, decoded, in order.
std::vector<std::pair<std::string, std::string>> form_fields(std::string_view body);
std::map<std::string, std::string> form_map(std::string_view body);

class FakeOAuthServer {
 public:
  enum class Consent { Grant, Deny, WrongState, CodeWithoutState };

  FakeOAuthServer();

  // The provider's settings pointing here; with a secret, the client authenticates with Basic.
  calendar::OAuthProvider provider(std::string account, bool with_secret) const;

  // What the next /authorize does, and the code it hands out.
  std::atomic<Consent> consent{Consent::Grant};
  std::string code = "4/0Ab-code/with+signs";
  // The /token answer's JSON body for the next requests (status 200), or an error answer.
  void answer_tokens(std::string json, int status = 200, std::chrono::milliseconds delay = {});

  std::vector<FakeRequest> authorize_requests() const;
  std::vector<FakeRequest> token_requests() const;
  FakeHttpServer& http() { return http_; }
  const FakeHttpServer& http() const { return http_; }

 private:
  FakeHttpServer http_;
  mutable std::mutex mutex_;
  std::string token_body_;
  int token_status_ = 200;
  std::chrono::milliseconds token_delay_{0};
};

}  // namespace quorvel::test
