#pragma once
// Base addresses of the remote services that sign-in and the API clients talk to. They are settings
// of the running program: the real services unless a test points them at its own server.

#include <string>

namespace vellumark::accounts {

struct RemoteEndpoints {
  std::string google_accounts = "https://accounts.google.com";
  std::string google_people = "https://people.googleapis.com";
  std::string google_gmail = "https://gmail.googleapis.com";
  std::string google_drive = "https://www.googleapis.com";
  std::string microsoft_identity = "https://login.microsoftonline.com";
  std::string microsoft_graph = "https://graph.microsoft.com";
};

// A copy of the addresses in force.
RemoteEndpoints remote_endpoints();
void set_remote_endpoints(RemoteEndpoints endpoints);

} // namespace vellumark::accounts
