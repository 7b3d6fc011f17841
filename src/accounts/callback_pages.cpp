/*
 * Builds whole HTML documents as text and wraps a body in an HTTP response. Each page is one
 * format template filled with shared style rules, its own extra rules and the inline logo, so no
 * further request for styles or images is needed. The result page is static apart from its wording
 * and an escaped detail. The bridge page carries a script that reads the sign-in parameters in the
 * browser and posts them to the loopback port. The functions keep no state and can be called in
 * any order.
 */
#include "accounts/callback_pages.hpp"

#include <fmt/format.h>

namespace vellumark::accounts {

namespace {

constexpr std::string_view kWordmark =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 217 32" width="217" height="32" role="img" aria-label="Vellumark"><text x="0" y="25" fill="#ffffff" font-family="system-ui,-apple-system,sans-serif" font-size="28" font-weight="700" letter-spacing="-0.5">Vellumark</text></svg>)";

// Shared by the result pages and the bridge page, in this order.
constexpr std::string_view kBaseRules =
    R"(html{font-size:16px}*,*::before,*::after{box-sizing:border-box}body{margin:0;min-height:100vh;background:#181719;color:rgba(255,255,255,0.82);font-family:system-ui,-apple-system,sans-serif;line-height:1.55;-webkit-font-smoothing:antialiased;position:relative}body::before{content:"";position:fixed;inset:0;pointer-events:none;background:radial-gradient(ellipse 80% 60% at 50% 38%,transparent 0%,rgba(0,0,0,0.2) 100%);z-index:0}main{position:relative;z-index:1;min-height:100vh;display:flex;align-items:center;justify-content:center;padding:2rem 1.25rem}.card{max-width:420px;width:100%;margin:0;padding:2.25rem 1.75rem 2rem;background:rgba(255,255,255,0.04);border:1px solid rgba(255,255,255,0.12);border-radius:12px;text-align:center;box-shadow:0 24px 64px rgba(0,0,0,0.45),0 0 0 1px rgba(74,55,178,0.35),inset 0 1px 0 rgba(255,255,255,0.06)}.logo{width:9.5rem;height:auto;margin:0 auto 1.75rem;display:block}h1{color:#fff;font-weight:700;letter-spacing:-0.02em;font-size:1.375rem;margin:0 0 1rem;line-height:1.25})";

// The style constants reach the pages as format arguments, so their braces stay single. Moved into
// a template string they would have to be doubled, as in the script of the bridge page.
constexpr std::string_view kResultRules =
    R"(.callback-body{color:rgba(255,255,255,0.65);font-size:0.9375rem;margin:0;line-height:1.55;max-width:26rem;margin-left:auto;margin-right:auto}.callback-detail{color:rgba(255,255,255,0.55);font-size:0.8125rem;margin:1rem 0 0;line-height:1.5;word-break:break-word;max-width:26rem;margin-left:auto;margin-right:auto}a.cta{display:inline-block;margin-top:1.5rem;padding:0.75rem 1.35rem;background:rgba(255,255,255,0.1);border:1px solid rgba(255,255,255,0.18);border-radius:10px;color:#fff;font-weight:600;font-size:0.9375rem;text-decoration:none;letter-spacing:-0.01em}a.cta:hover{background:rgba(255,255,255,0.14);border-color:rgba(255,255,255,0.26)}a.cta:active{opacity:0.92})";

// The minimum height equals one line of text, so the card keeps its size while the status text
// changes.
constexpr std::string_view kBridgeRules =
    "#status{color:rgba(255,255,255,0.65);font-size:0.9375rem;margin:0;line-height:1.55;"
    "min-height:1.55em}";

// Adds the class that the ".logo" rule in the base rules selects; without it the drawing would
// keep its own width of 217 and lose its centring.
std::string logo() {
  std::string svg(kWordmark);
  const auto at = svg.find("<svg ");
  // The five characters replaced include the space after the tag name, so the attributes that
  // follow stay separated. If the tag is not found, the drawing is returned as it is.
  if (at != std::string::npos)
    svg.replace(at, 5, "<svg class=\"logo\" ");
  return svg;
}

} // namespace

// One pass over the input, so an ampersand written as part of an entity is not escaped again:
// a<b&c becomes a&lt;b&amp;c. Bytes outside ASCII are copied, which leaves UTF-8 text whole. Since
// the apostrophe passes through, do not place the result in a single-quoted attribute.
std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

std::string render_oauth_callback_page(bool failure, std::optional<std::string_view> detail) {
  const std::string_view title = failure ? "Authorization failed" : "Authorization successful";
  const std::string_view heading = failure ? "Connection failed" : "Account connected";
  const std::string_view message =
      failure ? "Something went wrong while connecting your account. You can close this window "
                "and try again from Vellumark."
              : "You can close this window and return to Vellumark.";
  std::string detail_html;
  // A detail given with a success is dropped. With a failure, a present but empty detail still
  // produces an empty paragraph.
  if (failure && detail) {
    detail_html =
        fmt::format(R"(<p class="callback-detail" role="note">{}</p>)", html_escape(*detail));
  }
  // The arguments fill the placeholders strictly by position, so a new placeholder needs its
  // argument at the same place. Only the detail comes from the caller; the other values are fixed
  // texts.
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{}</title>
<style>{}{}</style>
</head>
<body>
<main>
<div class="card" aria-labelledby="oauth-title">
{}
<h1 id="oauth-title">{}</h1>
<p class="callback-body">{}</p>
{}
<a href="vellumark://auth" class="cta">Return to Vellumark</a>
</div>
</main>
</body>
</html>)",
                     title, kBaseRules, kResultRules, logo(), heading, message, detail_html);
}

std::string http_html_response(std::uint16_t status, std::string_view reason,
                               std::string_view body) {
  // The length is counted in bytes, as HTTP requires: the ellipsis in the bridge page counts as
  // three. The reason is written as given, so it must not contain a line break.
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/html; charset=utf-8\r\n"
                     "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                     status, reason, body.size(), body);
}

std::string render_supabase_bridge_page(std::uint16_t port) {
  // A browser does not send the address fragment to a server, so a script has to read it. It takes
  // the fragment if there is more than a bare "#", otherwise the query, and posts the pairs as one
  // JSON object. A repeated key keeps its last value: "#a=1&a=2" posts a as "2". Doubled braces
  // are literal script braces; the single pair in the fetch address takes the port.
  return fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Vellumark</title>
<style>{}{}</style>
</head>
<body>
<main>
<div class="card" aria-labelledby="bridge-title">
{}
<h1 id="bridge-title">Signing you in…</h1>
<p id="status">Completing sign-in…</p>
</div>
</main>
<script>
(function () {{
  var status = document.getElementById("status");
  var raw = window.location.hash.length > 1
    ? window.location.hash.slice(1)
    : window.location.search.replace(/^\?/, "");
  var params = {{}};
  new URLSearchParams(raw).forEach(function (value, key) {{ params[key] = value; }});
  fetch("http://127.0.0.1:{}/supabase/callback/complete", {{
    method: "POST",
    headers: {{ "Content-Type": "application/json" }},
    body: JSON.stringify(params)
  }}).then(function (reply) {{
    status.textContent = reply.ok ? "You can close this window." : "Sign-in failed.";
  }}).catch(function (error) {{
    status.textContent = "Error: " + String(error && error.message ? error.message : error);
  }});
}})();
</script>
</body>
</html>)",
                     kBaseRules, kBridgeRules, logo(), port);
}

} // namespace vellumark::accounts
