# The Debian packages of ./run.sh and ./test.sh: both lists live here.
# Sourced by them; `ov_install_packages PACKAGE...` installs those that are
# missing (as root).

# What the server needs to be built and to run: ./run.sh installs these.
OV_RUN_PACKAGES=(
  cmake ninja-build g++ pkg-config
  zlib1g-dev libtiff-dev libfreetype-dev libfontconfig-dev
  xfonts-terminus  # the fax font is made from it at build time
  fonts-dejavu-core  # a system font for text pages
  fonts-liberation2  # fontconfig's stand-in for "Courier New" on the receipts
  libcups2-dev
  libicu-dev nettle-dev
  qt6-base-dev
  libpoppler-cpp-dev  # renders PDF pages for the PDF to TIFF conversion
  libhpdf-dev libzip-dev  # PDF pages of G4 images; zip archives
  libacl1-dev  # the data folder's access lists
  samba-common-bin  # net usershare: the data folder's shares
  libcurl4-openssl-dev libgmime-3.0-dev  # SMTP and POP3 over TLS; the mail messages
  libsodium-dev  # random secrets of the database server program
)

# What the tests and the benchmarks need beside those: ./test.sh installs both lists.
OV_TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev
  cups-daemon cups-client  # a private scheduler on 127.0.0.1 for the printer tests
  python3  # writes the table-file fixtures of the storage tests
  openssl  # the independent Blowfish of the server configuration file tests (legacy provider)
  locales
  libspandsp-dev efax  # fax peers on the simulated line
  libsqlite3-dev  # the reference of the cache benchmark and the differential expression tests
  libtiff-tools  # tiffinfo checks the TIFFs the conversion writes
  desktop-file-utils  # desktop-file-validate checks the log-on start entry
  zipcmp zipmerge ziptool qpdf poppler-utils unzip  # independent checks of the PDFs and zips the conversions write
  acl  # getfacl checks the access lists
  fp-compiler  # a Free Pascal reader of the client object files, through its class library's component streaming
  python3-aiosmtpd dovecot-pop3d  # local SMTP and POP3 servers for the mailer tests
  tesseract-ocr tesseract-ocr-eng  # reads the receipts' text back
  cups-ipp-utils avahi-daemon dbus  # an IPP Everywhere printer (it needs DNS-SD) for the printing tests
  libpq-dev postgresql-15  # the reference of the remote benchmark, which starts its own server
)

# Debian makes and starts a cluster of its own on port 5432 when the server
# is installed, unless told not to; the benchmark starts its own.
ov_no_default_cluster() {
  [ "$(id -u)" = 0 ] || return 0
  local conf=/etc/postgresql-common/createcluster.conf
  mkdir -p "$(dirname "$conf")"
  grep -qs '^create_main_cluster *= *false' "$conf" || echo 'create_main_cluster = false' >>"$conf"
}

ov_install_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}
