# Optional. The launcher runs this as "/bin/sh AfterClose.sh" from its working
# directory once an automatic close (-AutoLaunchClose) has closed every server,
# waits for it, and then ends; its exit code does not matter. Without the file
# the launcher simply ends. Put here what should follow a closed group, e.g.:
echo "$(date '+%F %T') every server of the group is closed" >> closed.log
