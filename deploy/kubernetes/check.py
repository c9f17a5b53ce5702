#!/usr/bin/env python3
"""Offline check of the Kubernetes manifests in this directory.

No cluster is asked: the YAML is parsed (python3-yaml), the objects are
held against a small schema of the fields they use (an unknown or
misspelt field fails, as the API server's strict decoding would), and the
DaemonSet against what the agent needs on a node: the host network, no
host PID namespace, the node's /proc, /sys and / mounted read-only where
HOST_PROC, HOST_SYS and HOST_ROOT say, the spool on the node below
/var/lib, a liveness probe running -status, a read-only root file system,
no capability and no privilege escalation. The ConfigMap's files must
parse (JSON, XML) and the image must carry the package's version.

    python3 deploy/kubernetes/check.py            # check the manifests
    python3 deploy/kubernetes/check.py --self-test  # and show that each rule can fail

Exit status 0 when everything holds; each finding is printed.
"""
import copy
import json
import os
import re
import sys
import xml.etree.ElementTree as ET

import yaml

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
FILES = ["namespace.yaml", "secret.yaml", "configmap.yaml", "daemonset.yaml"]

# The fields each object may use, as nested dicts; "*" takes any key (maps
# such as labels), a list holds the schema of its items, None any value.
META = {"name": None, "namespace": None, "labels": {"*": None}, "annotations": {"*": None}}
QUANTITIES = {"cpu": None, "memory": None}
SECURITY = {
    "runAsNonRoot": None, "runAsUser": None, "runAsGroup": None, "readOnlyRootFilesystem": None,
    "allowPrivilegeEscalation": None, "privileged": None,
    "capabilities": {"drop": None, "add": None}, "seccompProfile": {"type": None},
}
CONTAINER = {
    "name": None, "image": None, "imagePullPolicy": None, "command": None, "args": None,
    "env": [{"name": None, "value": None, "valueFrom": {"fieldRef": {"fieldPath": None}}}],
    "securityContext": SECURITY,
    "resources": {"requests": QUANTITIES, "limits": QUANTITIES},
    "livenessProbe": {"exec": {"command": None}, "initialDelaySeconds": None, "periodSeconds": None,
                      "timeoutSeconds": None, "failureThreshold": None},
    "volumeMounts": [{"name": None, "mountPath": None, "readOnly": None, "mountPropagation": None}],
}
POD = {
    "hostNetwork": None, "hostPID": None, "hostIPC": None, "dnsPolicy": None,
    "automountServiceAccountToken": None, "tolerations": [{"operator": None, "key": None, "effect": None}],
    "terminationGracePeriodSeconds": None,
    "securityContext": {"runAsNonRoot": None, "runAsUser": None, "runAsGroup": None, "fsGroup": None,
                        "seccompProfile": {"type": None}},
    "initContainers": [CONTAINER], "containers": [CONTAINER],
    "volumes": [{"name": None, "hostPath": {"path": None, "type": None}, "configMap": {"name": None},
                 "secret": {"secretName": None, "defaultMode": None},
                 "emptyDir": {"medium": None, "sizeLimit": None}}],
}
SCHEMAS = {
    ("v1", "Namespace"): {"apiVersion": None, "kind": None, "metadata": META},
    ("v1", "Secret"): {"apiVersion": None, "kind": None, "metadata": META, "type": None, "stringData": {"*": None}},
    ("v1", "ConfigMap"): {"apiVersion": None, "kind": None, "metadata": META, "data": {"*": None}},
    ("apps/v1", "DaemonSet"): {
        "apiVersion": None, "kind": None, "metadata": META,
        "spec": {"selector": {"matchLabels": {"*": None}},
                 "updateStrategy": {"type": None, "rollingUpdate": {"maxUnavailable": None}},
                 "template": {"metadata": META, "spec": POD}},
    },
}
QUANTITY = re.compile(r"^[0-9]+(\.[0-9]+)?(m|Ki|Mi|Gi)?$")


def schema_findings(value, schema, where):
    if schema is None:
        return []
    if isinstance(schema, list):
        if not isinstance(value, list):
            return [f"{where}: a list expected"]
        out = []
        for i, item in enumerate(value):
            out += schema_findings(item, schema[0], f"{where}[{i}]")
        return out
    if not isinstance(value, dict):
        return [f"{where}: a map expected"]
    out = []
    for key, item in value.items():
        if key in schema:
            out += schema_findings(item, schema[key], f"{where}.{key}")
        elif "*" in schema:
            out += schema_findings(item, schema["*"], f"{where}.{key}")
        else:
            out.append(f"{where}: unknown field {key}")
    return out


def quantity(text):
    """A cpu or memory quantity in bytes or millicores, for comparing."""
    m = QUANTITY.match(str(text))
    if not m:
        return None
    unit = {None: 1000, "m": 1, "Ki": 1 << 10, "Mi": 1 << 20, "Gi": 1 << 30}[m.group(2)]
    return float(str(text)[: len(str(text)) - len(m.group(2) or "")]) * unit


def package_version():
    with open(os.path.join(ROOT, "debian", "changelog")) as f:
        return re.match(r"\S+ \(([^)]+)\)", f.readline()).group(1)


def findings(docs):
    out = []
    by_kind = {}
    for d in docs:
        key = (d.get("apiVersion"), d.get("kind"))
        if key not in SCHEMAS:
            out.append(f"{key}: not an object these manifests use")
            continue
        name = f"{d['kind']} {d.get('metadata', {}).get('name')}"
        out += schema_findings(d, SCHEMAS[key], name)
        if d["kind"] != "Namespace" and d["metadata"].get("namespace") != "hostagent":
            out.append(f"{name}: not in the hostagent namespace")
        by_kind.setdefault(d["kind"], []).append(d)
    for kind in ("Namespace", "Secret", "ConfigMap", "DaemonSet"):
        if len(by_kind.get(kind, [])) != 1:
            out.append(f"one {kind} expected, found {len(by_kind.get(kind, []))}")
    if out:
        return out

    secret, config, ds = by_kind["Secret"][0], by_kind["ConfigMap"][0], by_kind["DaemonSet"][0]
    if set(secret.get("stringData", {})) != {"access-key", "secret-key"}:
        out.append("Secret: access-key and secret-key, nothing else, expected")
    files = config.get("data", {})
    for f in ("conf.json", "conf_jov.json", "conf_wub.json"):
        try:
            parsed = json.loads(files[f])
            if f == "conf.json" and ("AccessKey" in parsed or "SecretKey" in parsed):
                out.append("ConfigMap: conf.json holds keys; they belong in the Secret")
        except (KeyError, ValueError) as e:
            out.append(f"ConfigMap: {f}: {e!r}")
    try:
        ET.fromstring(files.get("logs_config.xml", ""))
    except ET.ParseError as e:
        out.append(f"ConfigMap: logs_config.xml: {e}")

    template = ds["spec"]["template"]
    labels = template["metadata"].get("labels", {})
    for k, v in ds["spec"]["selector"]["matchLabels"].items():
        if labels.get(k) != v:
            out.append(f"DaemonSet: the selector's {k}={v} is not on the pod template")
    pod = template["spec"]
    if pod.get("hostNetwork") is not True:
        out.append("DaemonSet: hostNetwork must be true (the node's interfaces)")
    if pod.get("hostPID") is not False:
        out.append("DaemonSet: hostPID must be false")
    volumes = {v["name"]: v for v in pod.get("volumes", [])}
    containers = pod.get("containers", [])
    if len(containers) != 1:
        return out + ["DaemonSet: one container expected"]
    version = package_version()
    for c in pod.get("initContainers", []) + containers:
        if not c.get("image", "").endswith(":" + version):
            out.append(f"container {c['name']}: image {c.get('image')} is not version {version}")
        for m in c.get("volumeMounts", []):
            if m["name"] not in volumes:
                out.append(f"container {c['name']}: mounts the undefined volume {m['name']}")
        res = c.get("resources", {})
        for r in ("cpu", "memory"):
            req, lim = res.get("requests", {}).get(r), res.get("limits", {}).get(r)
            if req is None or lim is None or quantity(req) is None or quantity(lim) is None:
                out.append(f"container {c['name']}: {r} request and limit must be quantities")
            elif quantity(req) > quantity(lim):
                out.append(f"container {c['name']}: {r} request above its limit")
        sc = c.get("securityContext", {})
        if sc.get("readOnlyRootFilesystem") is not True or sc.get("allowPrivilegeEscalation") is not False:
            out.append(f"container {c['name']}: read-only root and no privilege escalation expected")
        if sc.get("capabilities", {}).get("drop") != ["ALL"] or sc.get("privileged"):
            out.append(f"container {c['name']}: all capabilities must be dropped, nothing privileged")
    agent = containers[0]
    if agent["securityContext"].get("capabilities", {}).get("add"):
        out.append("the agent's container adds capabilities")
    env = {e["name"]: e.get("value") for e in agent.get("env", [])}
    mounts = {m["mountPath"]: m for m in agent.get("volumeMounts", [])}
    for var, host in (("HOST_PROC", "/proc"), ("HOST_SYS", "/sys"), ("HOST_ROOT", "/")):
        path = env.get(var)
        m = mounts.get(path)
        if not path or not path.startswith("/host/"):
            out.append(f"{var} must name a directory below /host")
        elif not m:
            out.append(f"{var}={path}: nothing is mounted there")
        else:
            if m.get("readOnly") is not True:
                out.append(f"{path}: the node's {host} must be mounted read-only")
            hp = volumes[m["name"]].get("hostPath", {})
            if hp.get("path") != host:
                out.append(f"{path}: the hostPath must be the node's {host}, is {hp.get('path')}")
    if os.path.normpath(env.get("CREDENTIALS_DIRECTORY") or "/x") not in mounts or \
            "secret" not in volumes[mounts[env["CREDENTIALS_DIRECTORY"]]["name"]]:
        out.append("CREDENTIALS_DIRECTORY must be where the Secret is mounted")
    state = mounts.get("/var/lib/hostagent")
    if not state or not volumes[state["name"]].get("hostPath", {}).get("path", "").startswith("/var/lib/"):
        out.append("the agent's .tmp (/var/lib/hostagent) must be a hostPath below /var/lib")
    elif state.get("readOnly"):
        out.append("the agent's .tmp must be writable")
    probe = " ".join(agent.get("livenessProbe", {}).get("exec", {}).get("command", []))
    if "/usr/lib/hostagent/hostagent -status" not in probe:
        out.append("the liveness probe must run hostagent -status")
    if pod.get("securityContext", {}).get("runAsNonRoot") is not True:
        out.append("the pod must run as non-root")
    return out


def load():
    docs = []
    for name in FILES:
        with open(os.path.join(HERE, name)) as f:
            docs += [d for d in yaml.safe_load_all(f) if d is not None]
    return docs


def self_test(docs):
    """Each breakage must be found: a check that cannot fail proves nothing."""
    def ds(d):
        return next(x for x in d if x["kind"] == "DaemonSet")["spec"]["template"]["spec"]

    def agent(d):
        return ds(d)["containers"][0]

    breakages = {
        "host PID": lambda d: ds(d).update(hostPID=True),
        "no host network": lambda d: ds(d).pop("hostNetwork"),
        "writable /host/root": lambda d: next(m for m in agent(d)["volumeMounts"]
                                             if m["mountPath"] == "/host/root").pop("readOnly"),
        "HOST_SYS elsewhere": lambda d: next(e for e in agent(d)["env"] if e["name"] == "HOST_SYS")
        .update(value="/host/elsewhere"),
        "a misspelt field": lambda d: agent(d)["securityContext"].update(readOnlyRootFileSystem=True),
        "a capability kept": lambda d: agent(d)["securityContext"]["capabilities"].update(drop=["NET_RAW"]),
        "escalation allowed": lambda d: agent(d)["securityContext"].update(allowPrivilegeEscalation=True),
        "request over limit": lambda d: agent(d)["resources"]["requests"].update(memory="1Gi"),
        "no probe": lambda d: agent(d).pop("livenessProbe"),
        "spool in the container": lambda d: ds(d)["volumes"].__setitem__(
            next(i for i, v in enumerate(ds(d)["volumes"]) if v["name"] == "state"),
            {"name": "state", "emptyDir": {}}),
        "keys in conf.json": lambda d: next(x for x in d if x["kind"] == "ConfigMap")["data"].update(
            {"conf.json": '{"AccessKey": "a"}'}),
        "old image": lambda d: agent(d).update(image="localhost/hostagent:0.9"),
    }
    failed = []
    for name, breakage in breakages.items():
        broken = copy.deepcopy(docs)
        breakage(broken)
        if not findings(broken):
            failed.append(name)
    return failed


def main():
    docs = load()
    out = findings(docs)
    for f in out:
        print("manifest: " + f)
    if "--self-test" in sys.argv[1:]:
        missed = self_test(docs)
        for m in missed:
            print("manifest check: missed a breakage: " + m)
        out += missed
    if not out:
        print(f"manifests: {len(docs)} objects in {len(FILES)} files check out (offline; no cluster ran them)")
    return 1 if out else 0


if __name__ == "__main__":
    sys.exit(main())
