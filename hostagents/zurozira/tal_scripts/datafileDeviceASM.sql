-- The ASM data files: the disk group, the path and whether blkid finds the device.
SET HEADING OFF
SET FEEDBACK OFF
SET PAGESIZE 0
select substr(name, 2, instr(name, '/') - 2), name, 'FALSE' from v$datafile where name like '+%';
