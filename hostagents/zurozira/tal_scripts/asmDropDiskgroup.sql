-- Drops the disk group named by the argument (an ASM name) with its files.
WHENEVER SQLERROR EXIT SQL.SQLCODE
drop diskgroup &1 including contents;
