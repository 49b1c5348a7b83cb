# Git on a generated repository: commits, stash, a worktree, a merge, gc, fsck and a clone.
set -e
git init -q -b main repo
cd repo
for i in 1 2 3 4 5; do
  seq "$i" 200 > "f$i.txt"
  mkdir -p "dir$i" && echo "$i" > "dir$i/inner"
  git add -A && git commit -qm "commit $i"
done
git log --format='%H %s'
echo change >> f1.txt
git stash -q && git stash list && git stash pop -q && git diff --stat
git checkout -q -- f1.txt
git worktree add -q ../side -b side
(cd ../side && echo side > side.txt && git add side.txt && git commit -qm side)
git merge -q --no-edit side
git worktree remove ../side
git rm -q dir2/inner && git mv f3.txt moved.txt && git commit -qm "rm and mv"
git gc -q --aggressive
git fsck --no-progress --strict && echo fsck ok
cd ..
git clone -q repo clone
git -C clone log --oneline | wc -l
git -C clone rev-parse HEAD
rm -rf clone/.git/hooks repo/.git/hooks
