# Shared by the project's scripts: find the CPython interpreters and set up
# the venvs. Sourced, not run.

repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
venv="$repo_root/.venv"
# Every CPython a wheel is built for and tested on; 3.12 is the project's
# own (its venv, kivrel-sync's and the benchmark's).
python_versions=(3.10 3.11 3.12 3.13)
# The interpreters the scripts start keep the bytecode they compile. uv
# installs none, and with PYTHONDONTWRITEBYTECODE set (as some images set it)
# every process compiled MLflow, torch or Lightning from source again: an
# MLflow import cost 8 s of CPU instead of 3.6, torch and Lightning 17 s
# instead of 7.
unset PYTHONDONTWRITEBYTECODE

say() { printf '==> %s\n' "$*" >&2; }

pip_quiet() {
    "$venv/bin/python" -m pip --quiet --disable-pip-version-check "$@"
}
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# Whether $1 runs CPython $2 (3.12 when not given).
is_python() {
    local version=${2:-3.12}
    "$1" -c "import sys; sys.exit(sys.version_info[:2] != tuple(map(int, '$version'.split('.'))))" >/dev/null 2>&1
}
is_python312() { is_python "$1" 3.12; }

# CPython $1 (3.10 ... 3.13): $KIVREL_PYTHON_3_11 (and, for 3.12,
# $KIVREL_PYTHON) if set, else python3.11 on PATH, else pyenv's newest 3.11.
find_python() {
    local version=$1 setting="KIVREL_PYTHON_${1//./_}" given
    given=${!setting:-}
    [ -z "$given" ] && [ "$version" = 3.12 ] && given=${KIVREL_PYTHON:-}
    if [ -n "$given" ]; then
        is_python "$given" "$version" || die "$setting=$given is not CPython $version"
        command -v "$given"
        return 0
    fi
    # pyenv's shim answers for python3.12 even when 3.12 isn't selected, so it
    # is asked to run, not just looked up.
    if is_python "python$version" "$version"; then command -v "python$version"; return 0; fi
    # pyenv's versions, also where pyenv itself is not on PATH; the newest
    # release of that version first.
    local root candidate
    root=$(pyenv root 2>/dev/null || echo "${PYENV_ROOT:-$HOME/.pyenv}")
    for candidate in $(ls -d "$root"/versions/"$version".* 2>/dev/null | sort -V -r); do
        if is_python "$candidate/bin/python$version" "$version"; then
            echo "$candidate/bin/python$version"
            return 0
        fi
    done
    return 1
}
find_python312() { find_python 3.12; }

# Says how to get CPython $1 and stops.
missing_python() {
    die "CPython $1 was not found: put python$1 on PATH, install it with pyenv (pyenv install $1), or set KIVREL_PYTHON_${1//./_} to its path."
}

# uv, in the project's venv: every other venv is made with it.
uv() { "$venv/bin/uv" "$@"; }

# The constraints (exact versions of everything) for CPython $1's venvs.
constraints_for() {
    if [ "$1" = 3.12 ]; then echo "$repo_root/requirements/constraints.txt"
    else echo "$repo_root/requirements/constraints-$1.txt"; fi
}

# Makes .venv with CPython 3.12 (once), with uv in it, and installs the given
# requirement files.
setup_venv() {
    if [ ! -x "$venv/bin/python" ] || ! is_python312 "$venv/bin/python"; then
        local python
        python=$(find_python312) || missing_python 3.12
        say "creating $venv with $python"
        rm -rf "$venv"
        "$python" -m venv "$venv" || die "could not create the venv at $venv"
    fi
    if [ ! -x "$venv/bin/uv" ] || [ "$("$venv/bin/uv" --version 2>/dev/null | cut -d' ' -f2)" != \
            "$(sed -n 's/^uv==//p' "$repo_root/requirements/uv.txt")" ]; then
        pip_quiet install -r "$repo_root/requirements/uv.txt" || die "installing uv into $venv failed"
    fi
    local args=() file
    for file in "$@"; do args+=(-r "$repo_root/requirements/$file"); done
    say "installing ${*} into $venv"
    uv pip install --quiet --python "$venv/bin/python" -c "$repo_root/requirements/constraints.txt" "${args[@]}" \
        || die "installing the requirements failed"
}

# A fresh venv at $1 with CPython $2, holding the requirement files given
# after them (paths), at the versions that CPython's constraints pin.
make_venv() {
    local folder=$1 version=$2 python
    shift 2
    python=$(find_python "$version") || missing_python "$version"
    rm -rf "$folder"
    uv venv --quiet --seed --python "$python" "$folder" || die "could not create $folder"
    local args=() file
    for file in "$@"; do args+=(-r "$file"); done
    if [ ${#args[@]} -gt 0 ]; then
        uv pip install --quiet --python "$folder/bin/python" -c "$(constraints_for "$version")" "${args[@]}" \
            || die "installing $* into $folder failed"
    fi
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

# The venv of the framework loggers' tests and benchmark: CPython 3.11 with
# the frameworks (requirements/frameworks.txt) and torch's CPU build, whose
# file lies in /opt/wheels on this kind of machine (PyPI's torch is the
# CUDA build, 5.7 GB installed), then the given wheel without its deps.
frameworks_python=3.11
frameworks_venv="$repo_root/build/frameworks-venv"
make_frameworks_venv() {
    local wheel=$1 python links=()
    python=$(find_python "$frameworks_python") || missing_python "$frameworks_python"
    [ -d /opt/wheels ] && links=(--find-links /opt/wheels)
    rm -rf "$frameworks_venv"
    uv venv --quiet --python "$python" "$frameworks_venv" || die "could not create $frameworks_venv"
    uv pip install --quiet --python "$frameworks_venv/bin/python" "${links[@]}" \
            -c "$repo_root/requirements/frameworks-constraints.txt" -r "$repo_root/requirements/frameworks.txt" \
        || die "installing requirements/frameworks.txt into $frameworks_venv failed"
    uv pip install --quiet --python "$frameworks_venv/bin/python" --no-deps "$wheel" \
        || die "installing $wheel into $frameworks_venv failed"
}

# An older MLflow's server, for the tests that sync into it
# (requirements/older-mlflow.txt, exactly as pinned there).
older_mlflow_venv="$repo_root/build/older-mlflow-venv"
make_older_mlflow_venv() {
    local python
    python=$(find_python312) || missing_python 3.12
    rm -rf "$older_mlflow_venv"
    uv venv --quiet --python "$python" "$older_mlflow_venv" || die "could not create $older_mlflow_venv"
    uv pip install --quiet --python "$older_mlflow_venv/bin/python" --no-deps \
            -r "$repo_root/requirements/older-mlflow.txt" \
        || die "installing requirements/older-mlflow.txt into $older_mlflow_venv failed"
}

# kivrel-sync's extra alone (requirements/sync.txt) with the wheel named, for
# the tests that sync from where nothing else is installed.
sync_extra_venv="$repo_root/build/sync-extra-venv"
make_sync_extra_venv() {
    local wheel=$1
    make_venv "$sync_extra_venv" 3.12 "$repo_root/requirements/sync.txt"
    uv pip install --quiet --python "$sync_extra_venv/bin/python" --no-deps "$wheel" \
        || die "installing $wheel into $sync_extra_venv failed"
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
# start PostgreSQL as its own user, fuse3 for the slow file system the
# tests mount (tests/slowfs).
ensure_test_system_packages() {
    local had_postgresql=yes
    dpkg-query -W -f='${Status}' postgresql 2>/dev/null | grep -q "install ok installed" || had_postgresql=no
    ensure_packages libgtest-dev locales g++ postgresql chromium util-linux fuse3 libfuse3-dev pkg-config
    # Where an init system lets it, Debian's package starts a cluster of its
    # own when it is first installed; the tests start theirs on a free port,
    # so the one this script's install started is stopped again.
    if [ "$had_postgresql" = no ] && command -v pg_lsclusters >/dev/null; then
        pg_lsclusters --no-header 2>/dev/null | awk '$4 == "online" {print $1, $2}' |
            while read -r version name; do pg_ctlcluster "$version" "$name" stop || true; done
    fi
}

# The slow file system the tests and the cluster benchmark mount
# (tests/slowfs), built here, where a compiler is on PATH: the tests run
# where none is.
build_slowfs() {
    local flags
    flags=$(pkg-config --cflags --libs fuse3) || die "fuse3's headers are missing (apt-get install libfuse3-dev pkg-config)"
    mkdir -p "$repo_root/build/slowfs"
    # shellcheck disable=SC2086  # the flags are words
    cc -O2 -Wall "$repo_root/tests/slowfs/slowfs.c" $flags -o "$repo_root/build/slowfs/slowfs" \
        || die "building tests/slowfs/slowfs.c failed"
}

# Debian's aarch64 CPython 3.11, unpacked (not installed) into a folder that
# qemu-aarch64 takes as its root (-L): the interpreter the aarch64 wheel is
# tested with. Needs the arm64 architecture in dpkg's list (it adds it) and
# qemu-user with the cross C library. Prints the folder.
arm64_python_root() {
    local root="$repo_root/build/arm64-root" debs="$repo_root/build/arm64-debs" deb
    ensure_packages qemu-user libc6-arm64-cross
    if [ ! -x "$root/usr/bin/python3.11" ]; then
        if ! dpkg --print-foreign-architectures | grep -qx arm64; then
            [ "$(id -u)" -eq 0 ] || die "dpkg knows no arm64 packages: dpkg --add-architecture arm64 (as root)"
            dpkg --add-architecture arm64
            apt-get update -qq >/dev/null || die "apt-get update failed"
        fi
        rm -rf "$root" "$debs" && mkdir -p "$root" "$debs"
        (cd "$debs" && apt-get download -qq python3.11-minimal:arm64 libpython3.11-minimal:arm64 \
            libpython3.11-stdlib:arm64 libc6:arm64 zlib1g:arm64 libexpat1:arm64 libffi8:arm64 2>/dev/null) \
            || die "downloading Debian's aarch64 CPython 3.11 failed"
        for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done
    fi
    echo "$root"
}
