# The Debian packages that ./run.sh and ./test.sh install: one list for both.
# Sourced by them; `ov_install_packages` installs what is missing (as root).
PACKAGES=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev
  zlib1g-dev libtiff-dev libbenchmark-dev libfreetype-dev libfontconfig-dev
  xfonts-terminus fonts-dejavu-core
  libcups2-dev
  cups-daemon cups-client  # a private scheduler on 127.0.0.1 for the printer tests
  libicu-dev nettle-dev zlib1g-dev
  python3  # writes the table-file fixtures of the storage tests
  openssl  # the independent Blowfish of the server configuration file tests (legacy provider)
  locales
  libspandsp-dev libtiff-dev efax
  libsqlite3-dev  # the reference of the cache benchmark and the differential expression tests
  qt6-base-dev
  libpoppler-cpp-dev  # renders PDF pages for the PDF to TIFF conversion
  libtiff-tools  # tiffinfo checks the TIFFs the conversion writes
  desktop-file-utils  # desktop-file-validate checks the log-on start entry
  libhpdf-dev libzip-dev zipcmp zipmerge ziptool  # PDF pages of G4 images; zip archives
  qpdf poppler-utils unzip  # independent checks of the PDFs and zips the conversions write
  libacl1-dev acl  # the data folder's access lists; getfacl checks them
  samba-common-bin  # net usershare: the data folder's shares
)

ov_install_packages() {
  local missing=() p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
  fi
}
