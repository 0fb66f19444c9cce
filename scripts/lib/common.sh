# Shared by the project's scripts: find CPython 3.12 and set up the venv.
# Sourced, not run.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
venv="$repo_root/.venv"

say() { printf '==> %s\n' "$*" >&2; }

pip_quiet() {
    "$venv/bin/python" -m pip --quiet --disable-pip-version-check "$@"
}
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

is_python312() {
    "$1" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' >/dev/null 2>&1
}

# CPython 3.12: $KIVREL_PYTHON if set, else python3.12 on PATH, else pyenv's 3.12.
find_python312() {
    if [ -n "${KIVREL_PYTHON:-}" ]; then
        is_python312 "$KIVREL_PYTHON" || die "KIVREL_PYTHON=$KIVREL_PYTHON is not CPython 3.12"
        command -v "$KIVREL_PYTHON"
        return 0
    fi
    # pyenv's shim answers for python3.12 even when 3.12 isn't selected, so it
    # is asked to run, not just looked up.
    if is_python312 python3.12; then command -v python3.12; return 0; fi
    # pyenv's versions, also where pyenv itself is not on PATH; the newest
    # 3.12 release first.
    local root candidate
    root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    for candidate in $(ls -d "$root"/versions/3.12.* 2>/dev/null | sort -V -r); do
        if is_python312 "$candidate/bin/python3.12"; then
            echo "$candidate/bin/python3.12"
            return 0
        fi
    done
    return 1
}

# Makes .venv with CPython 3.12 (once) and installs the given requirement files.
setup_venv() {
    if [ ! -x "$venv/bin/python" ] || ! is_python312 "$venv/bin/python"; then
        local python
        python=$(find_python312) || die "CPython 3.12 was not found: put python3.12 on PATH, install it with pyenv (pyenv install 3.12), or set KIVREL_PYTHON to its path."
        say "creating $venv with $python"
        rm -rf "$venv"
        "$python" -m venv "$venv" || die "could not create the venv at $venv"
    fi
    local args=() file
    for file in "$@"; do args+=(-r "$repo_root/requirements/$file"); done
    say "installing ${*} into $venv"
    pip_quiet install -c "$repo_root/requirements/constraints.txt" "${args[@]}" \
        || die "installing the requirements failed"
}

# How many processes pytest runs the tests on: the cores, at least 2, at most 4.
test_processes() {
    local cores
    cores=$(nproc 2>/dev/null || echo 2)
    if [ "$cores" -lt 2 ]; then echo 2; elif [ "$cores" -gt 4 ]; then echo 4; else echo "$cores"; fi
}

# Builds and installs the module into .venv.
install_module() {
    say "building and installing kivrel_cpp"
    pip_quiet install --no-build-isolation --no-deps "$repo_root" \
        || die "building the module failed"
}

# The venv of the framework loggers' tests and benchmark: the frameworks
# (requirements/frameworks.txt), then the given wheel without its deps.
frameworks_venv="$repo_root/build/frameworks-venv"
make_frameworks_venv() {
    local wheel=$1 python
    python=$(find_python312) || die "CPython 3.12 was not found"
    rm -rf "$frameworks_venv"
    "$python" -m venv "$frameworks_venv" || die "could not create $frameworks_venv"
    "$frameworks_venv/bin/python" -m pip --quiet --disable-pip-version-check install \
            -c "$repo_root/requirements/frameworks-constraints.txt" -r "$repo_root/requirements/frameworks.txt" \
        || die "installing requirements/frameworks.txt into $frameworks_venv failed"
    "$frameworks_venv/bin/python" -m pip --quiet --disable-pip-version-check install --no-deps "$wheel" \
        || die "installing $wheel into $frameworks_venv failed"
}

# An older MLflow's server, for the tests that sync into it
# (requirements/older-mlflow.txt, exactly as pinned there).
older_mlflow_venv="$repo_root/build/older-mlflow-venv"
make_older_mlflow_venv() {
    local python
    python=$(find_python312) || die "CPython 3.12 was not found"
    rm -rf "$older_mlflow_venv"
    "$python" -m venv "$older_mlflow_venv" || die "could not create $older_mlflow_venv"
    "$older_mlflow_venv/bin/python" -m pip --quiet --disable-pip-version-check install --no-deps \
            -r "$repo_root/requirements/older-mlflow.txt" \
        || die "installing requirements/older-mlflow.txt into $older_mlflow_venv failed"
}

# Installs the named Debian packages that are missing (as root, with apt-get).
ensure_packages() {
    local missing=() package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
        die "missing Debian packages: ${missing[*]} (install them with apt-get as root)"
    fi
    say "installing ${missing[*]} with apt-get"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq >/dev/null || die "apt-get update failed"
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
        || die "apt-get install ${missing[*]} failed"
}

# Debian packages the tests need: GoogleTest for the native suite, the
# locale sources from which the tests generate a decimal-comma locale,
# PostgreSQL and chromium as kivrel-sync's peers, util-linux's runuser to
# start PostgreSQL as its own user.
ensure_test_system_packages() {
    local had_postgresql=yes
    dpkg-query -W -f='${Status}' postgresql 2>/dev/null | grep -q "install ok installed" || had_postgresql=no
    ensure_packages libgtest-dev locales g++ postgresql chromium util-linux
    # Where an init system lets it, Debian's package starts a cluster of its
    # own when it is first installed; the tests start theirs on a free port,
    # so the one this script's install started is stopped again.
    if [ "$had_postgresql" = no ] && command -v pg_lsclusters >/dev/null; then
        pg_lsclusters --no-header 2>/dev/null | awk '$4 == "online" {print $1, $2}' |
            while read -r version name; do pg_ctlcluster "$version" "$name" stop || true; done
    fi
}
