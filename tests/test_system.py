"""System metrics and the environment record, against the real server, with a stand-in NVML built here."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from tavro_experiment_tracking.tracking.client import _with_tracking_uri

HERE = os.path.dirname(os.path.abspath(__file__))

# Starts a run with busy children, loses the stand-in's second GPU halfway, forks, ends.
SAMPLED = textwrap.dedent("""
    import os, subprocess, sys, time
    from tavro_experiment_tracking import init
    from tavro_experiment_tracking.tracking import system

    system.RECORD_BOUND = 30.0  # a busy machine still says whether the tree is dirty
    iteration = init("p", sys.argv[1]).get_iteration()
    iteration.start()
    print(iteration.iteration_id, flush=True)
    busy = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(int(sys.argv[2]))]
    time.sleep(float(sys.argv[3]))
    if os.environ.get("NVML_STAND_IN_LOSE"):
        open(os.environ["NVML_STAND_IN_LOSE"], "w").close()
    time.sleep(float(sys.argv[3]))
    child = os.fork()
    if child == 0:  # the parent's sampler is not the child's: nothing to stop, nothing to wait for
        os._exit(0 if system._stop_sampling(iteration.iteration_id) is False else 3)
    assert os.waitpid(child, 0)[1] == 0
    for b in busy:
        b.kill()
        b.wait()
    iteration.end()
    tasks = os.listdir("/proc/self/task")
    print(sum(open("/proc/self/task/%s/comm" % t).read().strip() == "tavro-sampler" for t in tasks))
""")


# The tools the tests run themselves (the compiler, git), not under a sanitizer the suite may run with.
PLAIN = {k: v for k, v in os.environ.items() if not k.startswith(("LD_PRELOAD", "ASAN_", "LSAN_", "UBSAN_"))}


@pytest.fixture(scope="module")
def nvml_stand_in(tmp_path_factory):
    folder = tmp_path_factory.mktemp("nvml")
    subprocess.run(["cc", "-shared", "-fPIC", "-O", "-o", str(folder / "libnvidia-ml.so.1"),
                    os.path.join(HERE, "native", "nvml_stand_in.c")], check=True, env=PLAIN)
    return str(folder)


def run_sampled(tracking_server, folder, name, *args, **env):
    (folder / "train.py").write_text(SAMPLED)
    proc = subprocess.run([sys.executable, "train.py", name] + [str(a) for a in args], cwd=str(folder),
                          env=dict(os.environ, MLFLOW_TRACKING_URI=tracking_server, TAVRO_SYSTEM_METRICS="1",
                                   TAVRO_SYSTEM_METRICS_INTERVAL="2", **env),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    run_id, sampler_threads = proc.stdout.split()
    assert sampler_threads == "0"  # the thread ended with the run
    return run_id, proc.stderr


def history(client, run_id):
    keys = client.get_run(run_id).data.metrics
    return {k: [m.value for m in sorted(client.get_metric_history(run_id, k), key=lambda m: m.step)] for k in keys}


def test_sampler_counts_busy_children_and_reports_each_gpu_as_it_reports(tracking_server, mlflow_client, unique_name,
                                                                          nvml_stand_in, tmp_path):
    run_id, stderr = run_sampled(tracking_server, tmp_path, unique_name("sys"), 4, 4, LD_LIBRARY_PATH=nvml_stand_in,
                                 NVML_STAND_IN_LOSE=str(tmp_path / "lose"))
    metrics = history(mlflow_client, run_id)
    steps = sorted(m.step for m in mlflow_client.get_metric_history(run_id, "system/cpu_utilization_percentage"))
    assert steps == list(range(len(steps))) and len(steps) >= 4  # 8 s in intervals of 2 s, and the last part
    # Four busy children (however busy the machine): the tree's CPU counts them, the process itself is idle.
    own = max(metrics["system/process_cpu_utilization_percentage"])
    assert max(metrics["system/process_tree_cpu_utilization_percentage"]) > own + 40 and own < 50
    assert max(metrics["system/process_tree_processes"]) >= 5
    assert all(v > 0 for v in metrics["system/system_memory_usage_megabytes"])
    assert set(metrics["system/gpu_0_utilization_percentage"]) == {37.0}
    assert set(metrics["system/gpu_0_memory_usage_megabytes"]) == {4000.0}
    assert set(metrics["system/gpu_0_power_usage_watts"]) == {150.0}
    assert set(metrics["system/gpu_0_power_usage_percentage"]) == {50.0}
    assert set(metrics["system/gpu_1_utilization_percentage"]) == {73.0}
    assert set(metrics["system/gpu_1_temperature_celsius"]) == {45.0}
    assert not any(k.startswith("system/gpu_1_power") for k in metrics)  # not supported: the others still come
    # Lost halfway: its series ends there, said once; the other device goes on.
    assert len(metrics["system/gpu_1_utilization_percentage"]) < len(metrics["system/gpu_0_utilization_percentage"])
    assert stderr.count("GPU 1 stopped answering (lost)") == 1


def test_environment_record_of_a_dirty_repository_masks_secrets(tracking_server, mlflow_client, unique_name,
                                                                   nvml_stand_in, tmp_path):
    git = ["git", "-C", str(tmp_path), "-c", "user.email=a@b.c", "-c", "user.name=n"]
    subprocess.run(["git", "init", "-q", "-b", "trunk", str(tmp_path)], check=True, env=PLAIN)
    (tmp_path / "notes.txt").write_text("first\n")
    subprocess.run(git + ["add", "notes.txt"], check=True, env=PLAIN)
    subprocess.run(git + ["commit", "-q", "-m", "first"], check=True, env=PLAIN)
    subprocess.run(git + ["remote", "add", "origin", "https://someone:s3cr3t@example.com/team/repo.git"], check=True,
                   env=PLAIN)
    (tmp_path / "notes.txt").write_text("first\nchanged\n")
    run_id, _ = run_sampled(tracking_server, tmp_path, unique_name("env"), 0, 0.5, "--password=hunter2", "--token",
                            "t0ken", LD_LIBRARY_PATH=nvml_stand_in,
                            # The record's git runs in the script's environment: no leak report of its own.
                            ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "").replace("detect_leaks=1", "detect_leaks=0"))
    tags = mlflow_client.get_run(run_id).data.tags
    assert tags["mlflow.source.git.branch"] == "trunk"
    assert tags["mlflow.source.git.repoURL"] == "https://example.com/team/repo.git"
    assert len(tags["mlflow.source.git.commit"]) == 40
    # A server that proxies artifacts is reached through the tracking library's address.
    downloaded = _with_tracking_uri(tracking_server, mlflow_client.download_artifacts, run_id, "environment.json",
                                    str(tmp_path))
    with open(downloaded) as f:
        text = f.read()
    assert not any(secret in text for secret in ("hunter2", "t0ken", "s3cr3t")), text
    record = json.loads(text)
    assert record["command"][-3:] == ["--password=***", "--token", "***"]
    assert record["git"]["dirty"] is True and "+changed" in record["git"]["diff"]
    assert [g["name"] for g in record["gpus"]] == ["Stand-in GPU A", "Stand-in GPU B"]
    assert record["gpu_driver"] == "999.01" and record["distributions"]["mlflow"].startswith("1.")


def test_gpus_chosen_by_uuid_prefix_and_none_without_nvml(tracking_server, mlflow_client, unique_name, nvml_stand_in,
                                                          tmp_path):
    chosen, _ = run_sampled(tracking_server, tmp_path, unique_name("uuid"), 0, 1, LD_LIBRARY_PATH=nvml_stand_in,
                            CUDA_VISIBLE_DEVICES="GPU-bbbb2222")
    metrics = history(mlflow_client, chosen)
    assert set(metrics["system/gpu_0_utilization_percentage"]) == {73.0}
    assert not any(k.startswith("system/gpu_1") for k in metrics)
    # No NVML on the machine: no GPU figures, and one line at debug level.
    (tmp_path / "debug.py").write_text("import logging, runpy\nlogging.basicConfig(level=logging.DEBUG)\n"
                                       "runpy.run_path('train.py', run_name='__main__')\n")
    proc = subprocess.run([sys.executable, "debug.py", unique_name("none"), "0", "1"], cwd=str(tmp_path),
                          env=dict(os.environ, MLFLOW_TRACKING_URI=tracking_server, TAVRO_SYSTEM_METRICS="1"),
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    metrics = history(mlflow_client, proc.stdout.split()[0])
    assert "system/cpu_utilization_percentage" in metrics and not any("gpu" in k for k in metrics)
    assert proc.stderr.count("No GPU metrics: ") == 1


def test_an_unreadable_interval_is_refused_before_the_run_exists(session_client, mlflow_client, unique_name,
                                                                  monkeypatch):
    from tavro_experiment_tracking.entities.project import Project

    experiment = Project("p", None, session_client).get_experiment(unique_name("exp"))
    monkeypatch.setenv("TAVRO_SYSTEM_METRICS", "1")
    monkeypatch.setenv("TAVRO_SYSTEM_METRICS_INTERVAL", "soon")
    with pytest.raises(ValueError, match="TAVRO_SYSTEM_METRICS_INTERVAL must be a positive number of seconds"):
        experiment.get_iteration().start()
    assert mlflow_client.search_runs([experiment.experiment_id]) == []
