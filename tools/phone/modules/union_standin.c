// SPDX-License-Identifier: GPL-2.0
/*
 * Stand-ins for the phone kernel's union filesystems, for the emulated
 * phone only.
 *
 * The phone's kernel carries two union filesystems, "overlayfs" (the
 * out-of-tree driver that came before the kernel's overlay) and "aufs".
 * Debian's kernel has neither, only "overlay". This module registers both
 * names and serves each mount with the kernel's own overlay filesystem as a
 * read-only union of two lower layers, the overlay directory above the base
 * directory:
 *
 *   overlayfs  "lowerdir=BASE,upperdir=OVERLAY"  ->  "lowerdir=OVERLAY:BASE"
 *   aufs       "noxino,br=OVERLAY=ro:BASE=ro"    ->  "lowerdir=OVERLAY:BASE"
 *
 * The option text is translated rather than passed on because the kernel's
 * overlay refuses an upperdir without a workdir. Each key is taken once, in
 * any order; anything else (a missing key, an extra branch, a branch that is
 * not "ro", an unknown option, no text at all) is refused with EINVAL, as a
 * union filesystem refuses what it cannot parse. The source name is ignored.
 * A mount without MS_RDONLY is refused with EINVAL: the phone's use is
 * read-only and a writable union cannot be served from two lower layers.
 *
 * What it does not model: nothing is ever written, so there is no copy-up
 * into the upper directory or the top branch; the old drivers' whiteouts
 * (overlayfs's whiteout symbolic links marked by an xattr, aufs's ".wh."
 * files) hide nothing and show as ordinary entries, while the kernel
 * overlay's own whiteouts (0/0 character devices) and opaque directories do
 * take effect; aufs's other options (xino files, branch modes other than
 * "ro", adding or deleting branches on remount) are not accepted. The mount
 * carries the type that was asked for, but /proc/mounts shows the kernel
 * overlay's own options, the translated text.
 *
 * The layers are looked up by the overlay in the mounting process, as the
 * phone's drivers look them up, so a layer named "/proc/self/fd/N" (as
 * stacker names a directory whose path others could change) is the
 * directory that descriptor of the mounting process holds.
 */
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>

struct union_layers {
	char *base;
	char *overlay;
};

struct union_standin {
	struct file_system_type type;
	/* Splits the option text in place; 0 or -EINVAL. */
	int (*parse)(char *text, struct union_layers *layers);
};

/* The kernel's overlay, held from load to unload. */
static struct file_system_type *overlay_type;

/* "KEY=VALUE" with a non-empty VALUE, taken once: the value, or NULL. */
static char *take_value(char *option, const char *key, char *taken)
{
	size_t key_len = str_has_prefix(option, key);

	if (key_len == 0 || taken || option[key_len] == '\0')
		return NULL;
	return option + key_len;
}

static int parse_overlayfs(char *text, struct union_layers *layers)
{
	char *option;
	char *value;

	while ((option = strsep(&text, ",")) != NULL) {
		value = take_value(option, "lowerdir=", layers->base);
		if (value) {
			layers->base = value;
			continue;
		}
		value = take_value(option, "upperdir=", layers->overlay);
		if (!value)
			return -EINVAL;
		layers->overlay = value;
	}
	return layers->base && layers->overlay ? 0 : -EINVAL;
}

/* "PATH=ro": the path, or NULL. */
static char *read_only_branch(char *branch)
{
	char *path = strsep(&branch, "=");

	if (!branch || path[0] == '\0' || strcmp(branch, "ro") != 0)
		return NULL;
	return path;
}

static int parse_aufs(char *text, struct union_layers *layers)
{
	char *option;
	char *branches = NULL;
	char *value;
	bool noxino = false;

	while ((option = strsep(&text, ",")) != NULL) {
		if (strcmp(option, "noxino") == 0 && !noxino) {
			noxino = true;
			continue;
		}
		value = take_value(option, "br=", branches);
		if (!value)
			return -EINVAL;
		branches = value;
	}
	/*
	 * Without noxino aufs keeps its inode numbers in a file it writes on
	 * another filesystem, which a read-only stand-in has no place for.
	 */
	if (!noxino || !branches)
		return -EINVAL;
	/* Branches are listed top first: the overlay, then the base. */
	layers->overlay = read_only_branch(strsep(&branches, ":"));
	layers->base = branches ? read_only_branch(strsep(&branches, ":")) : NULL;
	if (branches || !layers->overlay || !layers->base)
		return -EINVAL;
	return 0;
}

/*
 * The overlay splits its options at ",", its lower layers at ":" and takes
 * "\" as an escape in both, so a path holding any of them is escaped.
 */
static char *append_escaped(char *out, const char *path)
{
	for (; *path; path++) {
		if (*path == '\\' || *path == ':' || *path == ',')
			*out++ = '\\';
		*out++ = *path;
	}
	return out;
}

static char *overlay_options(const struct union_layers *layers)
{
	static const char key[] = "lowerdir=";
	size_t size = sizeof(key) + 2 * (strlen(layers->overlay) + strlen(layers->base)) + 1;
	char *text = kmalloc(size, GFP_KERNEL);
	char *out;

	if (!text)
		return NULL;
	out = text + strscpy(text, key, size);
	out = append_escaped(out, layers->overlay);
	*out++ = ':';
	out = append_escaped(out, layers->base);
	*out = '\0';
	return text;
}

static struct dentry *standin_mount(struct file_system_type *type, int flags,
				    const char *source, void *data)
{
	const struct union_standin *standin = container_of(type, struct union_standin, type);
	struct union_layers layers = {};
	struct dentry *root;
	char *text;
	char *options;
	int err;

	if (!(flags & SB_RDONLY) || !data)
		return ERR_PTR(-EINVAL);
	/* The mount data is one page and ends in a NUL. */
	text = kstrndup(data, PAGE_SIZE, GFP_KERNEL);
	if (!text)
		return ERR_PTR(-ENOMEM);
	err = standin->parse(text, &layers);
	if (err) {
		kfree(text);
		return ERR_PTR(err);
	}
	options = overlay_options(&layers);
	kfree(text);
	if (!options)
		return ERR_PTR(-ENOMEM);
	/*
	 * The overlay builds its superblock for the type it is handed, so the
	 * mount is ours by type and the overlay's in every operation. It
	 * parses the options in place.
	 */
	root = overlay_type->mount(type, flags, source, options);
	kfree(options);
	return root;
}

static void standin_kill_sb(struct super_block *sb)
{
	overlay_type->kill_sb(sb);
}

static struct union_standin standins[] = {
	{
		.type = {
			.owner = THIS_MODULE,
			.name = "overlayfs",
			.mount = standin_mount,
			.kill_sb = standin_kill_sb,
		},
		.parse = parse_overlayfs,
	},
	{
		.type = {
			.owner = THIS_MODULE,
			.name = "aufs",
			.mount = standin_mount,
			.kill_sb = standin_kill_sb,
		},
		.parse = parse_aufs,
	},
};

static void unregister_standins(size_t count)
{
	while (count > 0)
		unregister_filesystem(&standins[--count].type);
}

static int __init union_standin_init(void)
{
	size_t i;
	int err;

	overlay_type = get_fs_type("overlay");
	if (!overlay_type)
		return -ENODEV;
	/*
	 * The overlay kept the legacy .mount until 6.5; later kernels set up
	 * its mounts through init_fs_context, which this does not drive.
	 */
	err = -ENODEV;
	if (!overlay_type->mount || !overlay_type->kill_sb)
		goto put_overlay;
	for (i = 0; i < ARRAY_SIZE(standins); i++) {
		err = register_filesystem(&standins[i].type);
		if (err)
			goto unregister;
	}
	return 0;

unregister:
	unregister_standins(i);
put_overlay:
	module_put(overlay_type->owner);
	return err;
}

static void __exit union_standin_exit(void)
{
	unregister_standins(ARRAY_SIZE(standins));
	module_put(overlay_type->owner);
}

module_init(union_standin_init);
module_exit(union_standin_exit);
MODULE_DESCRIPTION("overlayfs and aufs served by the kernel's overlay, read-only (emulated phone)");
MODULE_LICENSE("GPL");
MODULE_ALIAS_FS("overlayfs");
MODULE_ALIAS_FS("aufs");
