# The board's common scenario, sourced by two sides that run it with the
# same inputs and compare:
#   - the host (tests/board/golden.sh): the tree's programs on devsim; each
#     step's output and exit status become the expected transcript;
#   - the VM (tests/board/vm-checks): the installed package on the
#     tarvex_sim module; each step must match that transcript exactly.
# A side defines:
#   step NAME COMMAND...   run COMMAND in the files folder (stdout and
#                          stderr together, then its exit status)
#   faults TEXT            set the driver's fault entries ("" clears them)
#   after NAME             a hook run after the step NAME (the VM's own
#                          checks of guest memory, sysfs and the journal)
#   reset_driver           a freshly loaded driver and a new daemon with no
#                          registry, so that each fault case starts alone
#                          (the fault matrix of the end-to-end tests covers
#                          the way back from each fault on both drivers)
# Both sides order the requests identically, so that the exit counters and
# call numbers the transcripts show agree.

plain_start=(tarvex_cli start --pconf system.cfg --gconf guest.cfg --bin image.bin --vaddr 0x40000000)
linux_start=(tarvex_cli start --type linux --pconf system.cfg --gconf linux.cfg --kernel Image.gz
  --dtb guest.dtb --initrd initrd --cmd "console=hvc0 rdinit=/init")

# Every request of a plain start, with the error each is refused with.
start_faults=(
  tarvex_mem_map_ioctl=EBUSY mmap=ENOMEM tarvex_enable_ioctl=EINVAL tarvex_pci_add_ioctl=EBUSY
  tarvex_domain_create_info_ioctl=EINVAL tarvex_domain_read_cpu_info_ioctl=EFAULT
  tarvex_domain_load_info_ioctl=EBUSY tarvex_domain_start_info_ioctl=EINVAL
)

scenario() {
  step requests_probe requests_probe
  step display_empty tarvex_cli display
  step start_plain "${plain_start[@]}"
  after start_plain
  step runningstate tarvex_cli runningstate --name guest0
  step runningstate_missing tarvex_cli runningstate --name nosuch
  step display tarvex_cli display
  step stats tarvex_cli stats --name guest0
  step stats_root tarvex_cli stats --id 0
  step display_json tarvex_cli display --format json
  step stats_json tarvex_cli stats --name guest0 --format json
  step stop_plain tarvex_cli stop --name guest0
  step display_after_stop tarvex_cli display

  step start_linux "${linux_start[@]}"
  after start_linux
  step display_linux tarvex_cli display
  step stop_linux tarvex_cli stop --name linux0

  local entry
  for entry in "${start_faults[@]}"; do
    faults "$entry"
    step "fault_${entry%%=*}" "${plain_start[@]}"
    faults ""
    # The way back: stop (empty load, destroy, disable), then a clean start.
    step "back_${entry%%=*}" tarvex_cli stop --name guest0
    step "display_${entry%%=*}" tarvex_cli display
    reset_driver
  done
  step start_after_faults "${plain_start[@]}"
  step stop_after_faults tarvex_cli stop --name guest0
}
