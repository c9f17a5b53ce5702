/*
 * Decides whether one received upload is accepted. The Authorization header is taken apart, its
 * key, date and scope are checked, and the request is signed again with the receiver's own keys
 * for comparison. Only then is the JSON body parsed and turned into records. Authentication
 * failures end in 401 and body failures in 400, at the first check that fails, so a refusal never
 * carries records.
 */
#include "verify.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "utils/signer.h"

namespace receiver {
namespace {

Verdict refuse(int status, std::string reason) { return Verdict{status, std::move(reason), {}}; }

// Splits "SDK-HMAC-SHA256 Credential=AK/scope, SignedHeaders=a;b, Signature=hex".
bool parseAuthorization(const std::string& value, std::string& credential, std::string& signedList,
                        std::string& signature) {
  // The trailing space is part of the prefix, so a longer algorithm name that merely starts the
  // same does not match.
  std::string prefix = std::string(utils::kSignAlgorithm) + " ";
  if (value.rfind(prefix, 0) != 0) return false;
  std::string rest = value.substr(prefix.size());
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    std::size_t comma = rest.find(", ", pos);
    // Items are split at comma plus space. For "Credential=AK/scope, SignedHeaders=a;b" the first
    // item ends before the comma and the next pos is two further on, at the S.
    std::string item = rest.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // Only the first equals sign separates, so a value may itself contain one.
    std::size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    std::string k = item.substr(0, eq), v = item.substr(eq + 1);
    if (k == "Credential") credential = v;
    else if (k == "SignedHeaders") signedList = v;
    else if (k == "Signature") signature = v;
    else return false;
    if (comma == std::string::npos) break;
    pos = comma + 2;
  }
  // Items may come in any order here and a repeated one overwrites the earlier; a missing one
  // leaves its output as the caller passed it, which is why the caller starts with empty strings.
  return !credential.empty() && !signedList.empty() && !signature.empty();
}

bool checkKeys(const nlohmann::json& obj, std::initializer_list<const char*> keys, std::string& why,
               const std::string& where) {
  if (!obj.is_object()) {
    why = where + " is not an object";
    return false;
  }
  // Equal counts plus the presence of each wanted key mean there are no extra keys, provided the
  // caller lists distinct names.
  if (obj.size() != keys.size()) {
    why = where + " has " + std::to_string(obj.size()) + " keys, want " + std::to_string(keys.size());
    return false;
  }
  for (const char* k : keys) {
    if (!obj.contains(k)) {
      why = where + " lacks \"" + k + "\"";
      return false;
    }
  }
  return true;
}

}  // namespace

Verdict checkUpload(const platform::HttpRequest& req, const utils::GeneralConfig& keys, platform::WallTime now,
                    std::chrono::seconds maxSkew) {
  std::string authorization = req.header.get("Authorization");
  if (authorization.empty()) return refuse(401, "missing Authorization");
  std::string credential, signedList, signature;
  if (!parseAuthorization(authorization, credential, signedList, signature)) {
    return refuse(401, "malformed Authorization");
  }
  std::size_t slash = credential.find('/');
  if (slash == std::string::npos || credential.substr(0, slash) != keys.AccessKey) {
    return refuse(401, "unknown access key");
  }
  auto date = utils::parseSdkDate(req.header.get(utils::kDateHeader));
  if (!date) return refuse(401, "bad x-sdk-date: " + date.error().message());
  // Both bounds are inclusive: a date exactly maxSkew away still passes.
  if (*date > now + maxSkew || *date < now - maxSkew) return refuse(401, "x-sdk-date too far from now");
  // Built from the request's own date, not from now, so clock skew alone cannot make the scopes
  // differ.
  std::string scope = utils::credentialScope(*date, keys.RegionId, "JOV");
  if (credential.substr(slash + 1) != scope) return refuse(401, "credential scope mismatch");

  // Rebuild the request as the signer saw it: only the signed headers.
  platform::HttpRequest signedReq;
  signedReq.method = req.method;
  signedReq.url = req.url;
  signedReq.body = req.body;
  std::size_t start = 0;
  while (start <= signedList.size()) {
    std::size_t semi = signedList.find(';', start);
    std::string name = signedList.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    // The host is not copied as a header because the URL, already rebuilt from it, carries it.
    if (name != "host") {
      const auto* values = req.header.find(name);
      if (!values) return refuse(401, "signed header \"" + name + "\" missing");
      for (const auto& v : *values) signedReq.header.add(name, v);
    }
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  // With the list fixed to this exact text, a sender cannot leave a header out of the signature or
  // reorder the names.
  if (signedList != "content-type;host;x-sdk-date") return refuse(401, "unexpected signed headers " + signedList);
  utils::Signer signer = utils::NewSigner("JOV", keys);
  auto expected = signer.GetAuthorization(&signedReq);
  if (!expected) return refuse(401, "cannot sign: " + expected.error().message());
  // CRYPTO_memcmp reads the same length from both buffers, so sizes must be compared first. Its
  // running time does not reveal where the texts differ.
  if (expected->size() != authorization.size() ||
      CRYPTO_memcmp(expected->data(), authorization.data(), authorization.size()) != 0) {
    return refuse(401, "signature mismatch");
  }

  if (req.header.get("Content-Type") != "application/json; charset=UTF-8") {
    return refuse(400, "Content-Type is not application/json; charset=UTF-8");
  }
  // The false argument turns off exceptions; bad input yields a discarded value instead.
  nlohmann::json body = nlohmann::json::parse(req.body.value_or(""), nullptr, false);
  if (body.is_discarded()) return refuse(400, "body is not JSON");
  if (!body.is_array() || body.empty()) return refuse(400, "body is not a non-empty array of records");
  Verdict v;
  std::string why;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto& r = body[i];
    std::string where = "record " + std::to_string(i);
    // Key checks must precede the lookups below, since operator[] on a const object requires the
    // key to exist.
    if (!checkKeys(r, {"metric", "ttl", "collect_time", "value", "unit", "type"}, why, where)) return refuse(400, why);
    const auto& m = r["metric"];
    if (!checkKeys(m, {"namespace", "dimensions", "metric_name"}, why, where + " metric")) return refuse(400, why);
    // A namespace of another JSON type compares unequal, so no separate type check is needed.
    if (m["namespace"] != "SERVICE.HOV") return refuse(400, where + ": namespace is not SERVICE.HOV");
    if (!m["metric_name"].is_string() || m["metric_name"].get<std::string>().empty()) {
      return refuse(400, where + ": metric_name is not a non-empty string");
    }
    const auto& dims = m["dimensions"];
    if (!dims.is_array() || dims.size() != 1) return refuse(400, where + ": want exactly one dimension");
    if (!checkKeys(dims[0], {"name", "value"}, why, where + " dimension")) return refuse(400, why);
    if (dims[0]["name"] != "instance_id" || !dims[0]["value"].is_string()) {
      return refuse(400, where + ": dimension is not an instance_id text");
    }
    if (!r["ttl"].is_number_integer() || !r["collect_time"].is_number_integer()) {
      return refuse(400, where + ": ttl and collect_time must be integers");
    }
    if (r["ttl"] != 604800 && r["ttl"] != 172800) return refuse(400, where + ": unexpected ttl");
    if (!r["value"].is_number()) return refuse(400, where + ": value is not a number");
    if (!r["unit"].is_string() || !r["type"].is_string()) return refuse(400, where + ": unit and type must be texts");
    Record rec;
    rec.collectTime = r["collect_time"].get<std::int64_t>();
    rec.ttl = r["ttl"].get<std::int64_t>();
    rec.instance = dims[0]["value"].get<std::string>();
    rec.metric = m["metric_name"].get<std::string>();
    rec.value = r["value"].get<double>();
    rec.unit = r["unit"].get<std::string>();
    rec.type = r["type"].get<std::string>();
    // 1700000000000 leaves 0 and passes; 1700000000500 leaves 500 and refuses the whole upload,
    // including records already gathered.
    if (rec.collectTime % 1000 != 0) return refuse(400, where + ": collect_time is not whole seconds");
    v.records.push_back(std::move(rec));
  }
  return v;
}

}  // namespace receiver
